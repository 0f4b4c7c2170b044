#pragma once
// Parameter list of a statement or stored procedure.

#include <memory>
#include <string>
#include <vector>

#include "platform/db/DbTypes.h"

class TParam {
public:
  TParam() = default;
  TParam(const std::string& AName, TFieldType ADataType, TParamType AParamType = ptUnknown);

  std::string Name;
  TFieldType DataType = ftUnknown;
  // Direction; only the driver's own parameters carry one, the lists that
  // callers see leave it ptUnknown.
  TParamType ParamType = ptUnknown;
  // Size described by the server (characters or digits); 0 when unknown.
  int Size = 0;

  bool IsNull() const { return FValue.IsNull(); }
  // Makes the value null; the data type stays.
  void Clear() { FValue = TVariant(); }

  // Null reads as the empty text.
  std::string AsString() const { return FValue.ToString(); }
  // Sets the value as text; DataType becomes ftString.
  void SetAsString(const std::string& Value);

  // Null reads as 0; text that is no 32-bit whole number raises EConvertError.
  int AsInteger() const;
  // Sets the value as an integer; DataType becomes ftInteger.
  void SetAsInteger(int Value);

  // Text of any length for a large-text parameter; DataType becomes ftMemo.
  void SetAsMemo(const std::string& Value);

  const TVariant& Value() const { return FValue; }
  // Sets the raw value; DataType stays.
  void SetValue(const TVariant& Value) { FValue = Value; }

private:
  TVariant FValue;
};

// An ordered list of parameters; lookups by name ignore case (ASCII) and the
// first match wins.
class TParams {
public:
  TParams() = default;
  TParams(const TParams&) = delete;
  TParams& operator=(const TParams&) = delete;

  int Count() const { return static_cast<int>(FItems.size()); }
  // Raises EStringListError "List index out of bounds (%d)" past the end.
  TParam& Items(int Index);
  const TParam& Items(int Index) const;
  TParam& operator[](int Index) { return Items(Index); }

  // Raises EDatabaseError "Parameter '%s' not found".
  TParam& ParamByName(const std::string& Name);
  const TParam& ParamByName(const std::string& Name) const;
  TParam* FindParam(const std::string& Name);
  const TParam* FindParam(const std::string& Name) const;

  // Appends a new entry and returns it.
  TParam& CreateParam(TFieldType DataType, const std::string& Name, TParamType ParamType = ptUnknown);
  TParam& Add();
  // Releases every entry: references to old entries become invalid.
  void Clear();

private:
  std::vector<std::unique_ptr<TParam>> FItems;
};
