#pragma once
// The XML envelope of both channels:
//   <Message><Header><Source>S</Source><Destination>D</Destination></Header><Data>...</Data></Message>
// written raw (no declaration, no whitespace between elements).
//
// TXMLQuorinMsg owns one document. Writers make a "Data" element with
// CreateElement, fill it (ChildNode, SetNodeText, SetNodeAttribute) and call
// GetEnvelopeText. Readers call Parse on a plain TXMLQuorinMsg and decode the
// element it gives while that object still exists.
//
// 8-bit strings are UTF-8; wide strings are UTF-16. Conversions replace what
// cannot be represented.

#include <cstdint>
#include <stdexcept>
#include <string>

#include <pugixml.hpp>

using IXMLNode = pugi::xml_node;

// An error of the XML layer.
class EXMLDocError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// Lookup by name with auto-creation: the first child element of parent named
// name; when there is none, a new empty element of that name is appended as
// parent's last child and returned. Throws EXMLDocError on a null parent.
IXMLNode ChildNode(IXMLNode parent, const std::string& name);

// The first child element named name, or a null node; creates nothing.
IXMLNode FindChildNode(IXMLNode parent, const std::string& name);

// The element's text: the value of its single text (or CDATA) child, the
// empty text when it has no child. Anything else (child elements, a comment
// or processing instruction beside the text, text split by a CDATA section)
// throws EXMLDocError("Element does not contain a single text node").
std::string NodeText(IXMLNode node);

// Replaces the element's content by text; the empty text leaves it without
// content. Invalid UTF-8, and characters that XML 1.0 forbids, are written
// as U+FFFD.
void SetNodeText(IXMLNode node, const std::string& text);
// The whole number as plain decimal text.
void SetNodeText(IXMLNode node, int32_t value);

// Sets (creates or replaces) an attribute; replaces as SetNodeText does.
void SetNodeAttribute(IXMLNode node, const std::string& name, const std::string& value);
void SetNodeAttribute(IXMLNode node, const std::string& name, int32_t value);

// Reads an attribute; false when the element has none of that name (the
// text is then empty).
bool GetNodeAttribute(IXMLNode node, const std::string& name, std::string& value);

class TXMLQuorinMsg {
public:
  TXMLQuorinMsg();
  virtual ~TXMLQuorinMsg();
  TXMLQuorinMsg(const TXMLQuorinMsg&) = delete;
  TXMLQuorinMsg& operator=(const TXMLQuorinMsg&) = delete;

  // A new element of this document that stands in no envelope yet.
  IXMLNode CreateElement(const std::string& name);

  // Wraps the Data element in a new envelope (the element moves into it) and
  // gives the envelope's text.
  void GetEnvelopeText(IXMLNode data, std::string& text);
  std::string GetEnvelopeText(IXMLNode data);

  // Reads a received text and gives its root's first "Data" child (created
  // empty when missing); a null node when the text cannot be read: not
  // well-formed XML 1.0, empty, holding NUL, a document type declaration,
  // text outside the root or several roots, or a Source / Destination that is
  // not a whole number. Reads Source and Destination when they are not empty.
  // Never throws.
  IXMLNode Parse(const std::u16string& text) noexcept;
  IXMLNode Parse(const std::string& text) noexcept;

  int32_t GetSource() const { return Source; }
  void SetSource(int32_t value) { Source = value; }
  int32_t GetDestination() const { return Destination; }
  void SetDestination(int32_t value) { Destination = value; }

protected:
  // A new Message element with its Header.
  IXMLNode BuildEnvelope();
  // BuildEnvelope, then the Data element appended.
  IXMLNode WrapData(IXMLNode data);
  // The root's Data element; reads Source and Destination (throws on a
  // value that is not a whole number).
  IXMLNode ReadEnvelope(IXMLNode root);

  pugi::xml_document XMLDocument;
  int32_t Source = 0;
  int32_t Destination = 0;
};
