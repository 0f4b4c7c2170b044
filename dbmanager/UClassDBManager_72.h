// Value object of one message on the maintenance channel.
#pragma once

#include <cstdint>
#include <string>

// Plain record with no checks of its own. The codec fills it from a received action, and the
// module fills it for outgoing reports. Every field starts at zero or empty.
class TDBManagerInterface {
 public:
  TDBManagerInterface() = default;
  virtual ~TDBManagerInterface() = default;

  int32_t GetActionID() const { return ActionID; }
  void SetActionID(int32_t v) { ActionID = v; }
  int32_t GetApplication() const { return Application; }
  void SetApplication(int32_t v) { Application = v; }
  int32_t GetTime() const { return Time; }
  void SetTime(int32_t v) { Time = v; }
  int32_t GetRecordCount() const { return RecordCount; }
  void SetRecordCount(int32_t v) { RecordCount = v; }
  int32_t GetCode() const { return Code; }
  void SetCode(int32_t v) { Code = v; }
  int32_t GetStatus() const { return Status; }
  void SetStatus(int32_t v) { Status = v; }
  int32_t GetElapsed() const { return Elapsed; }
  void SetElapsed(int32_t v) { Elapsed = v; }
  const std::string& GetError() const { return Error; }
  void SetError(const std::string& v) { Error = v; }
  const std::string& GetMSG() const { return MSG; }
  void SetMSG(const std::string& v) { MSG = v; }

 private:
  int32_t ActionID = 0;
  int32_t Application = 0;
  // Carries the elapsed count in a timer status report, the period in a period report and the
  // requested period in a set-period request.
  int32_t Time = 0;
  // Carries the period in a timer status report.
  int32_t RecordCount = 0;
  int32_t Code = 0;
  int32_t Status = 0;
  int32_t Elapsed = 0;
  std::string Error;
  std::string MSG;
};
