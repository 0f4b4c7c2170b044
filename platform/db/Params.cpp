/*
 * Stores one value per parameter, whose setters also set its data type, in a list that owns its
 * entries through unique pointers, so a reference from Items, ParamByName or CreateParam stays
 * valid until Clear even as more entries are added.
 */
#include "platform/db/Params.h"

#include <climits>

#include "platform/db/DbUtil.h"

TParam::TParam(const std::string& AName, TFieldType ADataType, TParamType AParamType)
    : Name(AName), DataType(ADataType), ParamType(AParamType) {}

void TParam::SetAsString(const std::string& Value) {
  DataType = ftString;
  FValue = TVariant::FromString(Value);
}

int TParam::AsInteger() const {
  // The value is read as a 64-bit whole number first, so that 3000000000 is reported as not valid
  // instead of wrapping.
  const int64_t v = FValue.ToInteger();
  if (v < INT_MIN || v > INT_MAX)
    throw EConvertError("'" + FValue.ToString() + "' is not a valid integer value");
  return static_cast<int>(v);
}

void TParam::SetAsInteger(int Value) {
  DataType = ftInteger;
  FValue = TVariant::FromInteger(Value);
}

void TParam::SetAsMemo(const std::string& Value) {
  DataType = ftMemo;
  FValue = TVariant::FromString(Value);
}

TParam& TParams::Items(int Index) {
  if (Index < 0 || Index >= Count())
    throw EStringListError("List index out of bounds (" + std::to_string(Index) + ")");
  return *FItems[static_cast<size_t>(Index)];
}

const TParam& TParams::Items(int Index) const {
  // The const forms reuse the non-const lookups, which only read, so the cast changes nothing in
  // the list.
  return const_cast<TParams*>(this)->Items(Index);
}

TParam* TParams::FindParam(const std::string& Name) {
  // A linear search in list order, so with entries named "Id" and "ID" the one added first wins.
  for (auto& p : FItems)
    if (SameText(p->Name, Name)) return p.get();
  return nullptr;
}

const TParam* TParams::FindParam(const std::string& Name) const {
  return const_cast<TParams*>(this)->FindParam(Name);
}

TParam& TParams::ParamByName(const std::string& Name) {
  TParam* p = FindParam(Name);
  if (!p) throw EDatabaseError("Parameter '" + Name + "' not found");
  return *p;
}

const TParam& TParams::ParamByName(const std::string& Name) const {
  return const_cast<TParams*>(this)->ParamByName(Name);
}

TParam& TParams::CreateParam(TFieldType DataType, const std::string& Name, TParamType ParamType) {
  FItems.push_back(std::make_unique<TParam>(Name, DataType, ParamType));
  return *FItems.back();
}

TParam& TParams::Add() {
  FItems.push_back(std::make_unique<TParam>());
  return *FItems.back();
}

void TParams::Clear() { FItems.clear(); }
