#pragma once
// TDataSet: a result set held wholly in memory, with a cursor.
//
// Result sets are read completely when they open, so RecordCount is exact at
// once and nothing of the result stays on the server. TQuery and TStoredProc
// derive from it; a dataset can also be filled by hand (AddField, AppendRow,
// Open), which tests and in-memory copies use.

#include <memory>
#include <string>
#include <vector>

#include "platform/db/DbTypes.h"

class TDataSet;

// One column of a dataset, read at the dataset's current row.
class TField {
public:
  TField(TDataSet* Owner, int Index, const std::string& Name, TFieldType DataType, int Size);

  const std::string& FieldName() const { return FName; }
  TFieldType DataType() const { return FDataType; }
  int Size() const { return FSize; }
  int Index() const { return FIndex; }

  // Values of the current row; with no current row (closed, empty or past the
  // end) the field reads as null.
  bool IsNull() const;
  // Null reads as the empty text; fixed-length text keeps its trailing blanks.
  std::string AsString() const;
  // Null reads as 0; text that is no 32-bit whole number raises EConvertError.
  int AsInteger() const;
  int64_t AsLargeInt() const;
  double AsFloat() const;
  TVariant Value() const;

private:
  TDataSet* FOwner;
  int FIndex;
  std::string FName;
  TFieldType FDataType;
  int FSize;
};

class TDataSet {
public:
  TDataSet();
  virtual ~TDataSet();
  TDataSet(const TDataSet&) = delete;
  TDataSet& operator=(const TDataSet&) = delete;

  bool Active() const { return FActive; }
  // Closes the dataset: rows and fields are dropped.
  virtual void Close();

  void First();
  void Next();
  void Prior();
  void Last();
  bool Eof() const;
  bool Bof() const;
  bool IsEmpty() const { return FRows.empty(); }
  int RecordCount() const { return static_cast<int>(FRows.size()); }
  // Zero-based number of the current row (RecordCount when past the end).
  int RecNo() const { return FCursor; }

  int FieldCount() const { return static_cast<int>(FFields.size()); }
  TField& Fields(int Index);
  // Case-insensitive; raises EDatabaseError "Field '%s' not found".
  TField& FieldByName(const std::string& Name);
  TField* FindField(const std::string& Name);

  // Edits stay in memory; kept for the callers that set them. Nothing writes
  // a dataset back to the database.
  bool LocalUpdate = false;
  // Whether the dataset may be edited: only one whose edits stay in memory,
  // since none can be written back.
  bool CanModify() const { return LocalUpdate; }
  // Every result set is fetched completely; the flag is kept for callers.
  bool FetchAll = true;

  // Taking over: a dataset that belongs to another object (a stored-procedure
  // object returns its result set this way) can be taken over by the caller,
  // who then owns it and frees it; the former owner forgets it and can be
  // released without releasing it. A dataset that no object owns raises
  // EDatabaseError.
  std::unique_ptr<TDataSet> TakeOver();
  bool IsOwned() const { return FOwnerSlot != nullptr; }

  // Filling by hand (in-memory datasets).
  void AddField(const std::string& Name, TFieldType DataType, int Size = 0);
  void AppendRow(const std::vector<TVariant>& Row);
  // Marks the dataset open and positions it on the first row.
  void Open();
  // A new, free-standing dataset with the same fields and rows, on its first row.
  std::unique_ptr<TDataSet> CloneData() const;

  // For owners: the unique_ptr that holds this dataset, which TakeOver empties.
  void SetOwnerSlot(std::unique_ptr<TDataSet>* Slot) { FOwnerSlot = Slot; }

protected:
  friend class TField;
  // Replaces fields and rows with a freshly read result (used by drivers).
  void LoadResult(std::vector<std::unique_ptr<TField>> Fields, std::vector<std::vector<TVariant>> Rows);
  void ClearData();
  const TVariant* CurrentValue(int Index) const;

  std::vector<std::unique_ptr<TField>> FFields;
  std::vector<std::vector<TVariant>> FRows;
  int FCursor = 0;
  bool FActive = false;

private:
  std::unique_ptr<TDataSet>* FOwnerSlot = nullptr;
};
