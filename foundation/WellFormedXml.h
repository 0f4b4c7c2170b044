#pragma once
// The gate every received text passes before the envelope reader builds its
// tree: pugixml, which builds the tree, is no conforming XML parser and takes
// much that XML 1.0 forbids (duplicate attributes, undefined entities,
// forbidden characters, a late XML declaration, ...), so a conforming one
// (expat) decides.

#include <string>

// True when text (UTF-8, whatever its declaration says) is one well-formed
// XML 1.0 document without a document type declaration.
bool IsWellFormedXml(const std::string& text);
