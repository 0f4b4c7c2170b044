#pragma once
// One channel text as a line an operator can read: the action number, the
// message's name and its values by name, e.g.
//   1100004 mail result  protocol=SMTP receiver=r1@example.com category=K result=Exitoso
// The texts are read with the services' own envelope and message codecs.
// A value that is empty or holds blanks, quotes or control characters stands
// in double quotes with C-style escapes; C1 controls (NEL among them) and the
// line and paragraph separators U+2028 and U+2029 as \uXXXX, so that no tool
// that reads lines splits the line. A text that is no message is given
// as it came, after "not a message: "; a message of an action this tool does
// not know after "<number> unknown action: "; one whose values its codec
// cannot read after "<number> unreadable (<why>): ".

#include <string>

std::string ReadableMessage(const std::string& text);

// The text on one line, its CR and LF (and C1 controls, U+2028 and U+2029)
// written as character references (&#13;, &#10;, &#133; ...), which an XML
// reader reads back as the same characters.
std::string OneLine(const std::string& text);
