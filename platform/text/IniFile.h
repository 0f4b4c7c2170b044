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
  explicit EIniFileException(const std::string& message, int error = 0)
      : std::runtime_error(message), FError(error) {}
  // The system's error number of a failed write (std::strerror gives its
  // message), 0 where the system reported none.
  int Error() const { return FError; }

 private:
  int FError;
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
  // A symbolic link is written through and stays a link (links that loop fail
  // the write with ELOOP); the file keeps its owner, mode, ACL and extended
  // attributes (an attribute that cannot be copied fails the write). The file
  // is replaced through a temporary file beside it ("<file>.iniwrite-" and
  // six characters), and a write first removes such files that a crash left
  // behind. Where the folder refuses new files, the file is rewritten in
  // place, once the room for the new text is taken. Raises EIniFileException
  // when the file cannot be written, and the file then stays as it was, byte
  // for byte, size and access rules included.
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

