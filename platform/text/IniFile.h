// Settings file in the INI format: "[Section]" lines followed by "Key=Value"
// lines. Reading and writing work on one key at a time; a write keeps every
// other line of the file as it was. Section and key names compare without
// regard to case. Every access to a file goes through one process-wide lock.
#pragma once

#include <stdexcept>
#include <string>

// Raised when the file cannot be written ("Unable to write to <path>").
class EIniFileException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TIniFile {
 public:
  explicit TIniFile(std::string fileName);

  const std::string& FileName() const { return FFileName; }

  // The key's value with blanks around it and one pair of enclosing quotes
  // removed; Default when the file, the section or the key is missing.
  // Raises EIniFileException ("Unable to read <path>") when the file is there
  // but cannot be read (e.g. a folder in its place).
  std::string ReadString(const std::string& section, const std::string& ident,
                         const std::string& defaultValue) const;
  // The key's value as a 32-bit integer (TryIniStrToInt); Default when it is
  // missing, empty or no integer.
  int ReadInteger(const std::string& section, const std::string& ident, int defaultValue) const;

  // Sets the key (creating the file, the section or the key when missing).
  // A symbolic link is written through and stays a link; the file keeps its
  // owner and mode. Raises EIniFileException when the file cannot be written.
  void WriteString(const std::string& section, const std::string& ident, const std::string& value);
  void WriteInteger(const std::string& section, const std::string& ident, int value);

 private:
  std::string FFileName;
};

// Pure functions over the text of a file (no I/O, no lock).

// Finds the key in the section; on success stores the trimmed value (blanks
// and one pair of matching quotes removed) and answers true.
bool IniFindValue(const std::string& text, const std::string& section, const std::string& ident,
                  std::string& value);

// The text with the key set to value: the key's line replaced when it exists,
// else a line added at the end of the section, else the section added at the
// end of the text. Every other line stays as it was.
std::string IniSetValue(const std::string& text, const std::string& section,
                        const std::string& ident, const std::string& value);

