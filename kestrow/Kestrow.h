#pragma once
// The exports of libKestrow.so, the suite's settings library.
//
// Every text crosses as a length-prefixed text: byte 0 holds the length n
// (0 to 255), bytes 1 to n the characters; bytes after n are not part of it.
// Each export writes a length byte on every answer, also when it has nothing
// to give. Return values carry no meaning for the callers (1 when the answer
// came from the configuration, 0 otherwise).
//
// Configuration: /etc/quorin/kestrow.conf, or the file that KESTROW_CONFIG
// names, read anew at every call (its form: KestrowConfig.h). A missing,
// unreadable or invalid configuration gives empty answers, but for the log
// folder, which is then /var/log/quorin. Why the library cannot answer (the
// settings, or a value that does not decrypt) goes to the system log under
// the program's name (KestrowReport.h: again while it lasts, and once when it
// clears).

#include <cstdint>

extern "C" {

// Fills the whole 1812-byte settings record in place (log folder at 1024).
int32_t _LoadSetting(void* settings);
// The suite's language text.
int32_t _LoadIdioma(unsigned char* buffer, int32_t capacity);
// The database engine name, "SQL" or "ORACLE".
int32_t _LoadEngine(unsigned char* buffer, int32_t capacity);
// The database connection string; a value written "ENC:<base64>" inside it is
// decrypted first (a value that does not decrypt gives the empty answer).
int32_t _LoadDirectConnection(unsigned char* buffer, int32_t capacity);
// The settings folder (where Vaultren keeps its periods file).
int32_t _GetWindowsDirectoryT(unsigned char* buffer, int32_t capacity);
// Decrypts a base64 AES-256-GCM text with the key of the key file; a text
// that does not decrypt gives the empty answer.
int32_t _DecryptDB(const unsigned char* input, unsigned char* output, int32_t capacity);

}
