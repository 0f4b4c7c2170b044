/*
 * Keeps a whole result in memory as rows of variants with a cursor. Each TField reads its value
 * through its owner's CurrentValue at the cursor, so field reads follow First, Next, Prior and
 * Last. Rows come either from LoadResult or from AddField, AppendRow and Open, and both paths fit
 * every row to the field count.
 */
#include "platform/db/DataSet.h"

#include <climits>

#include "platform/db/DbUtil.h"

TField::TField(TDataSet* Owner, int Index, const std::string& Name, TFieldType DataType, int Size)
    : FOwner(Owner), FIndex(Index), FName(Name), FDataType(DataType), FSize(Size) {}

// With no current row, CurrentValue gives a null pointer, which reads here as a null variant.
TVariant TField::Value() const {
  const TVariant* v = FOwner->CurrentValue(FIndex);
  return v ? *v : TVariant();
}

bool TField::IsNull() const { return Value().IsNull(); }

std::string TField::AsString() const { return Value().ToString(); }

int TField::AsInteger() const {
  const TVariant v = Value();
  const int64_t i = v.ToInteger();
  // The 64-bit value is range-checked before narrowing: the text "3000000000" converts in
  // ToInteger but raises here.
  if (i < INT_MIN || i > INT_MAX) throw EConvertError("'" + v.ToString() + "' is not a valid integer value");
  return static_cast<int>(i);
}

int64_t TField::AsLargeInt() const { return Value().ToInteger(); }

double TField::AsFloat() const { return Value().ToFloat(); }

TDataSet::TDataSet() = default;

TDataSet::~TDataSet() = default;

void TDataSet::Close() { ClearData(); }

void TDataSet::ClearData() {
  FRows.clear();
  FFields.clear();
  FCursor = 0;
  FActive = false;
}

void TDataSet::First() { FCursor = 0; }

void TDataSet::Next() {
  // Stops at RecordCount, the past-the-end position where Eof turns true; further calls then do
  // nothing.
  if (FCursor < RecordCount()) ++FCursor;
}

void TDataSet::Prior() {
  if (FCursor > 0) --FCursor;
}

// On an empty dataset the cursor stays at 0, which Eof already reports as past the end.
void TDataSet::Last() { FCursor = RecordCount() > 0 ? RecordCount() - 1 : 0; }

bool TDataSet::Eof() const { return !FActive || FCursor >= RecordCount(); }

bool TDataSet::Bof() const { return !FActive || FCursor == 0; }

TField& TDataSet::Fields(int Index) {
  if (Index < 0 || Index >= FieldCount())
    throw EStringListError("List index out of bounds (" + std::to_string(Index) + ")");
  return *FFields[static_cast<size_t>(Index)];
}

TField* TDataSet::FindField(const std::string& Name) {
  for (auto& f : FFields)
    if (SameText(f->FieldName(), Name)) return f.get();
  return nullptr;
}

TField& TDataSet::FieldByName(const std::string& Name) {
  TField* f = FindField(Name);
  if (!f) throw EDatabaseError("Field '" + Name + "' not found");
  return *f;
}

const TVariant* TDataSet::CurrentValue(int Index) const {
  if (!FActive || FCursor < 0 || FCursor >= RecordCount()) return nullptr;
  const auto& row = FRows[static_cast<size_t>(FCursor)];
  // A field added after rows were appended lies beyond those shorter rows, so it reads as null in
  // them.
  if (Index < 0 || static_cast<size_t>(Index) >= row.size()) return nullptr;
  return &row[static_cast<size_t>(Index)];
}

std::unique_ptr<TDataSet> TDataSet::TakeOver() {
  if (!FOwnerSlot || FOwnerSlot->get() != this)
    throw EDatabaseError("The dataset has no owner to take it over from");
  // Empties the owner's slot so the owner no longer frees this dataset; clearing FOwnerSlot makes
  // a second TakeOver raise.
  std::unique_ptr<TDataSet> taken = std::move(*FOwnerSlot);
  FOwnerSlot = nullptr;
  return taken;
}

void TDataSet::AddField(const std::string& Name, TFieldType DataType, int Size) {
  FFields.push_back(std::make_unique<TField>(this, FieldCount(), Name, DataType, Size));
}

void TDataSet::AppendRow(const std::vector<TVariant>& Row) {
  std::vector<TVariant> r = Row;
  // Pads a short row with nulls and cuts a long one: with two fields, {1} becomes {1, null} and
  // {1, 2, 3} becomes {1, 2}.
  r.resize(FFields.size());
  FRows.push_back(std::move(r));
}

void TDataSet::Open() {
  FActive = true;
  FCursor = 0;
}

std::unique_ptr<TDataSet> TDataSet::CloneData() const {
  auto copy = std::make_unique<TDataSet>();
  // Fields are re-added rather than copied, so each field of the copy points to the copy; the copy
  // gets no owner slot.
  for (const auto& f : FFields) copy->AddField(f->FieldName(), f->DataType(), f->Size());
  copy->FRows = FRows;
  copy->LocalUpdate = LocalUpdate;
  copy->Open();
  return copy;
}

void TDataSet::LoadResult(std::vector<std::unique_ptr<TField>> Fields,
                          std::vector<std::vector<TVariant>> Rows) {
  FFields.clear();
  int i = 0;
  for (auto& f : Fields) {
    // Each field is rebuilt with this dataset as owner and a fresh index, since the given fields
    // may belong to no dataset (MakeFields gives them none).
    FFields.push_back(std::make_unique<TField>(this, i++, f->FieldName(), f->DataType(), f->Size()));
  }
  FRows = std::move(Rows);
  for (auto& r : FRows) r.resize(FFields.size());
  FActive = true;
  FCursor = 0;
}
