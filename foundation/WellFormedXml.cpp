#include "foundation/WellFormedXml.h"

#include <expat.h>

#include <climits>
#include <memory>

namespace {

struct ParserFree {
  void operator()(XML_Parser p) const { XML_ParserFree(p); }
};

// A document type declaration stops the parse before any of it is read, so
// no entity it could declare is ever expanded.
void XMLCALL RefuseDoctype(void* parser, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  XML_StopParser(static_cast<XML_Parser>(parser), XML_FALSE);
}

}  // namespace

bool IsWellFormedXml(const std::string& text) {
  if (text.size() > static_cast<std::size_t>(INT_MAX)) return false;
  std::unique_ptr<XML_ParserStruct, ParserFree> parser(XML_ParserCreate("UTF-8"));
  if (!parser) return false;
  XML_SetUserData(parser.get(), parser.get());
  XML_SetStartDoctypeDeclHandler(parser.get(), RefuseDoctype);
  return XML_Parse(parser.get(), text.data(), static_cast<int>(text.size()), XML_TRUE) == XML_STATUS_OK;
}
