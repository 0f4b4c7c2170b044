// Encoding and reading of every channel message kind, in messages per second.
#include <benchmark/benchmark.h>

#include <string>

#include "dbmanager/XMLDBManager_72.h"
#include "mailer/XMLMailer_72.h"

namespace {

// Fixed values shared by the encode benchmarks and MailText, so every run encodes the same input.
TMailerInterface MailValues() {
  TMailerInterface v;
  v.SetRecordCount("1000");
  v.SetProgress("37");
  v.SetGauge("99");
  v.SetProtocolName("SMTP");
  v.SetReceiver("someone@example.test");
  v.SetCategory("Factura");
  v.SetResultText("Exitoso");
  return v;
}

TDBManagerInterface MaintenanceValues() {
  TDBManagerInterface v;
  v.SetApplication(13);
  v.SetRecordCount(30);
  v.SetTime(12);
  v.SetStatus(1);
  v.SetElapsed(250);
  v.SetError("");
  v.SetCode(0);
  v.SetMSG("Proceso terminado");
  return v;
}

// Items processed equal the iterations, so the report reads as messages per second.
template <typename F>
void Encode(benchmark::State& state, F write) {
  std::string text;
  for (auto _ : state) {
    write(text);
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(state.iterations());
}

void Mail(benchmark::State& state, int kind) {
  const TMailerInterface v = MailValues();
  Encode(state, [&](std::string& text) {
    // A new codec is built in each iteration, so its construction is part of the measured cost.
    TXMLMailer codec;
    switch (kind) {
      case RecordCountMessage: codec.EncodeRecordCount(v, text); break;
      case ProgressMessage: codec.EncodeProgress(v, text); break;
      case StatusMessage: codec.EncodeStatus(v, text); break;
      case MailResultMessage: codec.EncodeMailResult(v, text); break;
      case CycleStartMessage: codec.EncodeCycleStart(text); break;
      // Covers CycleEndMessage and any other kind.
      default: codec.EncodeCycleEnd(text); break;
    }
  });
}

void Maintenance(benchmark::State& state, int kind) {
  const TDBManagerInterface v = MaintenanceValues();
  Encode(state, [&](std::string& text) {
    TXMLDBManager codec;
    switch (kind) {
      case ActTimerStatus: codec.EncodeTimerStatus(v, text); break;
      case ActPeriodMessage: codec.EncodeTimerPeriod(v, text); break;
      // Covers ActProcedureResult and any other kind.
      default: codec.EncodeProcedureResult(v, text); break;
    }
  });
}

// Reading: the envelope, then the channel's decoder.
void ReadMail(benchmark::State& state, std::string text) {
  // The envelope and codec are rebuilt each time, so both parsing and decoding are measured.
  for (auto _ : state) {
    TXMLQuorinMsg envelope;
    TXMLMailer codec;
    auto v = codec.DecodeAction(envelope.Parse(text));
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
}

void ReadMaintenance(benchmark::State& state, std::string text) {
  for (auto _ : state) {
    TXMLQuorinMsg envelope;
    // The maintenance decoder is called statically, without a codec object.
    auto v = TXMLDBManager::DecodeAction(envelope.Parse(text));
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
}

// The same switch as Mail, run once outside timing to produce input for the read benchmarks.
std::string MailText(int kind) {
  const TMailerInterface v = MailValues();
  TXMLMailer codec;
  std::string text;
  switch (kind) {
    case RecordCountMessage: codec.EncodeRecordCount(v, text); break;
    case ProgressMessage: codec.EncodeProgress(v, text); break;
    case StatusMessage: codec.EncodeStatus(v, text); break;
    case MailResultMessage: codec.EncodeMailResult(v, text); break;
    case CycleStartMessage: codec.EncodeCycleStart(text); break;
    default: codec.EncodeCycleEnd(text); break;
  }
  return text;
}

std::string MaintenanceText(int kind) {
  const TDBManagerInterface v = MaintenanceValues();
  TXMLDBManager codec;
  std::string text;
  switch (kind) {
    case ActTimerStatus: codec.EncodeTimerStatus(v, text); break;
    case ActPeriodMessage: codec.EncodeTimerPeriod(v, text); break;
    default: codec.EncodeProcedureResult(v, text); break;
  }
  return text;
}

// Wraps an action in an envelope with Source 1000 and Destination 1; Request(5, "<X/>") yields an
// Action element with ID "5" holding <X/>.
std::string Request(int id, const std::string& inner = "") {
  return "<Message><Header><Source>1000</Source><Destination>1</Destination></Header><Data><Action ID=\"" +
         std::to_string(id) + "\">" + inner + "</Action></Data></Message>";
}

}  // namespace

// The captured int becomes kind; the name is only the label in the report.
BENCHMARK_CAPTURE(Mail, Encode_1100001_RecordCount, int(RecordCountMessage));
BENCHMARK_CAPTURE(Mail, Encode_1100002_Progress, int(ProgressMessage));
BENCHMARK_CAPTURE(Mail, Encode_1100003_Status, int(StatusMessage));
BENCHMARK_CAPTURE(Mail, Encode_1100004_MailResult, int(MailResultMessage));
BENCHMARK_CAPTURE(Mail, Encode_1100005_CycleStart, int(CycleStartMessage));
BENCHMARK_CAPTURE(Mail, Encode_1100006_CycleEnd, int(CycleEndMessage));
// These inputs are built during static registration, before any benchmark runs, so building them
// is not timed.
BENCHMARK_CAPTURE(ReadMail, Read_1100000_RunNow, Request(RunNowRequest));
BENCHMARK_CAPTURE(ReadMail, Read_1100003_StatusRequest, Request(StatusMessage));
// Decodes text produced by the encoder, so this measures a round trip of one mail result.
BENCHMARK_CAPTURE(ReadMail, Read_1100004_MailResult, MailText(MailResultMessage));
BENCHMARK_CAPTURE(Maintenance, Encode_1200001_Period, int(ActPeriodMessage));
BENCHMARK_CAPTURE(Maintenance, Encode_1200002_TimerStatus, int(ActTimerStatus));
BENCHMARK_CAPTURE(Maintenance, Encode_1200004_ProcedureResult, int(ActProcedureResult));
BENCHMARK_CAPTURE(ReadMaintenance, Read_1200000_StatusRequest,
                  Request(ActStatusRequest, "<Application>13</Application>"));
BENCHMARK_CAPTURE(ReadMaintenance, Read_1200003_SetPeriod,
                  Request(ActSetPeriodRequest, "<Application>13</Application><Time>60</Time>"));
BENCHMARK_CAPTURE(ReadMaintenance, Read_1200004_ProcedureResult, MaintenanceText(ActProcedureResult));

// Supplies main, which parses the benchmark library's command-line flags and runs every registered
// case.
BENCHMARK_MAIN();
