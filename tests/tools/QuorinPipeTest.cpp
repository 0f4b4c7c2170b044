// quorin-pipe as an operator and a script use it: the readable line of every
// message of both channels (written by the services' own codecs), what it
// prints for texts that are no message, and its exit statuses.

#include "dbmanager/XMLDBManager_72.h"
#include "mailer/XMLMailer_72.h"
#include "tests/channel/ChannelFixture.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/ReadFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

// The channel every test opens with Serve and points the tool at; the Python reader reaches the
// same channel as the socket runtimeDir + "/pipes/" + Name.
const std::string Name = "Quorin.Test.Service";

// Encodes v with a fresh TXMLMailer through the given member, so each expected line is checked
// against text the service's own codec writes.
std::string Mail(void (TXMLMailer::*encode)(const TMailerInterface&, std::string&), const TMailerInterface& v) {
  TXMLMailer codec;
  std::string text;
  (codec.*encode)(v, text);
  return text;
}

// As Mail, for the mailer encoders that take no interface value (cycle start and end).
std::string MailCycle(void (TXMLMailer::*encode)(std::string&)) {
  TXMLMailer codec;
  std::string text;
  (codec.*encode)(text);
  return text;
}

// As Mail, with the maintenance codec TXMLDBManager.
std::string Maintenance(void (TXMLDBManager::*encode)(const TDBManagerInterface&, std::string&),
                        const TDBManagerInterface& v) {
  TXMLDBManager codec;
  std::string text;
  (codec.*encode)(v, text);
  return text;
}

// A client's request as the README and the demos write them.
std::string Request(const std::string& action) {
  // Source 1000 and Destination 1100 are fixed even for 12xx actions, so these cases also show
  // that the readable line follows the Action ID and not the header.
  return "<Message><Header><Source>1000</Source><Destination>1100</Destination></Header><Data>" + action +
         "</Data></Message>";
}

class QuorinPipe : public ChannelFixture {
 protected:
  // Serves these texts to every request a client sends.
  void Serve(std::vector<std::string> texts) {
    // pipe is a reference held by the fixture and captured by reference, while texts is captured
    // by value so the handler keeps its own copy after Serve returns.
    TestPipe& pipe = OpenPipe(Name);
    loop.Invoke([&pipe, texts] {
      // The handler is installed through loop.Invoke, and on each read it sends every text in
      // order, so each tool run that sends "go" gets the whole list again.
      pipe.onRead = [&pipe, texts](const TMultiPipe&) {
        for (const auto& t : texts) pipe.Send(t);
      };
    });
  }

  // Exit status of one tool run with its captured stdout and stderr.
  struct Run {
    int status;
    std::string out, err;
  };
  Run Tool(const std::vector<std::string>& args) {
    // The counter gives each run its own base path, so the .out and .err files of earlier runs are
    // not overwritten or mixed in.
    const std::string base = runtimeDir + "/tool" + std::to_string(++runs_);
    Child tool(QUORIN_PIPE_PATH, args, base);
    // A 30 second wait bounds runs whose own --timeout is at most 20 seconds.
    const int status = tool.Wait(std::chrono::seconds(30));
    return {status, ReadFile(base + ".out"), ReadFile(base + ".err")};
  }

  int runs_ = 0;
};

TEST_F(QuorinPipe, PrintsEveryMessageOfBothChannelsAsOneReadableLine) {
  TMailerInterface status, count, progress, sent, failed;
  status.SetGauge("99");
  count.SetRecordCount("12");
  progress.SetProgress("3");
  sent.SetProtocolName("SMTP");
  sent.SetReceiver("r1@example.com");
  sent.SetCategory("K");
  sent.SetResultText("Exitoso");
  // The receiver holds spaces and angle brackets, so it must come out quoted; the unset protocol
  // and category come out as "" because Value quotes empty text.
  failed.SetReceiver("Ana <ana@example.com>");
  failed.SetResultText("Fallido");
  TDBManagerInterface timer, period, result;
  timer.SetApplication(13);
  timer.SetRecordCount(30);
  timer.SetTime(5);
  period.SetApplication(21);
  period.SetTime(43200);
  result.SetApplication(16);
  result.SetStatus(1);
  result.SetElapsed(42);
  result.SetCode(-5);
  // Newline, tab, quotes and a backslash all in one value; the expected line shows each escaped by
  // Value as \n, \t, \" and \\.
  result.SetMSG("ORA-1\n\tline \"2\"\\");

  // Each pair is a served text and its expected line after the time prefix; 1100003 appears twice
  // because a Status action without a Gauge is a request and with one is the answer.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {Request("<Action ID=\"1100000\"/>"), "1100000 run now request"},
      {Mail(&TXMLMailer::EncodeRecordCount, count), "1100001 record count  pending=12"},
      {Mail(&TXMLMailer::EncodeProgress, progress), "1100002 progress  sent=3"},
      {Request("<Action ID=\"1100003\"/>"), "1100003 status request"},
      {Mail(&TXMLMailer::EncodeStatus, status), "1100003 status  gauge=99"},
      {Mail(&TXMLMailer::EncodeMailResult, sent),
       "1100004 mail result  protocol=SMTP receiver=r1@example.com category=K result=Exitoso"},
      {Mail(&TXMLMailer::EncodeMailResult, failed),
       "1100004 mail result  protocol=\"\" receiver=\"Ana <ana@example.com>\" category=\"\" result=Fallido"},
      {MailCycle(&TXMLMailer::EncodeCycleStart), "1100005 cycle start"},
      {MailCycle(&TXMLMailer::EncodeCycleEnd), "1100006 cycle end"},
      {Request("<Action ID=\"1200000\"><Application>13</Application></Action>"),
       "1200000 status request  application=13"},
      {Request("<Action ID=\"1200001\"><Application>21</Application></Action>"),
       "1200001 period request  application=21"},
      {Maintenance(&TXMLDBManager::EncodeTimerPeriod, period), "1200001 period  application=21 period=43200"},
      {Maintenance(&TXMLDBManager::EncodeTimerStatus, timer),
       "1200002 timer status  application=13 period=30 elapsed=5"},
      {Request("<Action ID=\"1200003\"><Application>1</Application><Time>4</Time></Action>"),
       "1200003 set period request  application=1 period=4"},
      {Maintenance(&TXMLDBManager::EncodeProcedureResult, result),
       "1200004 procedure result  application=16 status=1 elapsed=42 error=\"\" code=-5 "
       "msg=\"ORA-1\\n\\tline \\\"2\\\"\\\\\""},
      // What is no message of either channel comes as it came, marked.
      {"hello\nthere", "not a message: hello&#10;there"},
      {Request("<Action/>"), "not a message: " + Request("<Action/>")},
      {Request("<Action ID=\"1300000\"/>"), "1300000 unknown action: " + Request("<Action ID=\"1300000\"/>")},
      {Request("<Action ID=\"1200004\"><Application>abc</Application></Action>"),
       "1200004 unreadable ('abc' is not a valid integer value for Application): " +
           Request("<Action ID=\"1200004\"><Application>abc</Application></Action>")},
  };
  std::vector<std::string> texts;
  for (const auto& c : cases) texts.push_back(c.first);
  Serve(texts);

  // --count equals the number of cases, so the tool ends after exactly that many messages with
  // status 0.
  const Run run = Tool({Name, "--send", "go", "--count", std::to_string(cases.size()), "--timeout", "20"});
  EXPECT_EQ(run.status, 0) << run.err;
  std::istringstream lines(run.out);
  std::string line;
  // Accepts a line that starts with two digits, a colon, two digits, a colon, two digits and a
  // space, and has something after it; substr(9) then drops that prefix.
  const auto timed = [](const std::string& l) {  // "HH:MM:SS " first
    if (l.size() <= 9 || l[2] != ':' || l[5] != ':' || l[8] != ' ') return false;
    const std::string digits = l.substr(0, 2) + l.substr(3, 2) + l.substr(6, 2);
    return std::all_of(digits.begin(), digits.end(), [](unsigned char d) { return std::isdigit(d); });
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(std::getline(lines, line)) << "no line for: " << c.second << "\n" << run.out;
    ASSERT_TRUE(timed(line)) << "no local time: " << line;
    EXPECT_EQ(line.substr(9), c.second);
  }
  // A leftover line would mean a text such as "hello\nthere" was not folded onto one line.
  EXPECT_FALSE(std::getline(lines, line)) << "more than one line per message: " << line;

  // For scripts, each text as it came, on one line.
  const Run xml = Tool({Name, "--xml", "--send", "go", "--count", "2", "--timeout", "20"});
  EXPECT_EQ(xml.status, 0) << xml.err;
  // --xml prints each text unchanged on its own line; with --count 2 only the first two served
  // texts are read, and neither holds a line break.
  EXPECT_EQ(xml.out, cases[0].first + "\n" + cases[1].first + "\n");
}

TEST_F(QuorinPipe, ExitStatusTellsWhetherTheWatchGotWhatItWaitedFor) {
  TMailerInterface status;
  status.SetGauge("0");
  // Only one message is served, so waits for more than one can only end by timeout.
  Serve({Mail(&TXMLMailer::EncodeStatus, status)});
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // a part of what it says
    std::size_t lines;
  };
  // With a count that is reached, status is 0; with no count, the timeout ends the watch with
  // status 0 after the one message; with a count of 3 that is never reached, status is 1 and
  // stderr says how many arrived.
  const std::vector<Case> cases = {
      {{"--send", "go", "--count", "1", "--timeout", "20"}, 0, "", 1},
      {{"--send", "go", "--timeout", "0.5"}, 0, "", 1},
      {{"--send", "go", "--count", "3", "--timeout", "0.5"}, 1, "got 1 of 3 messages", 1},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{Name};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Run run = Tool(args);
    std::string shown;
    for (const auto& a : c.args) shown += " " + a;
    EXPECT_EQ(run.status, c.status) << shown << ": " << run.err;
    // find("") returns 0, so the cases with an empty err check nothing about stderr.
    EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
    EXPECT_EQ(std::size_t(std::count(run.out.begin(), run.out.end(), '\n')), c.lines) << run.out;
  }

  // No pipe exists under this name, so this is the status 1 "not available" path and not a usage
  // error.
  const Run nobody = Tool({"Quorin.Nobody.Here", "--count", "1"});
  EXPECT_EQ(nobody.status, 1);
  EXPECT_NE(nobody.err.find("channel Quorin.Nobody.Here is not available"), std::string::npos) << nobody.err;
}

TEST_F(QuorinPipe, UsageErrorsEndWithStatusTwo) {
  // The channel exists, so a status 2 here can only come from argument checking and not from an
  // unavailable channel.
  Serve({});
  // Missing or unknown options, an extra positional, timeouts that are not a plain positive
  // decimal, and counts that are fractional, negative, hexadecimal or too large for the counter.
  const std::vector<std::vector<std::string>> wrong = {
      {}, {"--count"}, {"--bogus"}, {Name, "other"},
      {Name, "--timeout", "nan"}, {Name, "--timeout", "inf"}, {Name, "--timeout", "0x10"},
      {Name, "--timeout", "1e3"}, {Name, "--timeout", "0"}, {Name, "--timeout", "0.0"},
      {Name, "--timeout", "-1"}, {Name, "--timeout", "+5"}, {Name, "--timeout", " 5"},
      {Name, "--timeout", "5."}, {Name, "--timeout", ""},
      {Name, "--count", "1.5"}, {Name, "--count", "-1"}, {Name, "--count", "0x10"},
      {Name, "--count", "99999999999999999999"},
  };
  for (const auto& args : wrong) {
    const Run run = Tool(args);
    std::string shown;
    // Brackets make empty arguments and leading spaces visible in the failure message.
    for (const auto& a : args) shown += "[" + a + "]";
    EXPECT_EQ(run.status, 2) << shown << ": " << run.err;
    EXPECT_NE(run.err.find("usage:"), std::string::npos) << shown << ": " << run.err;
  }
}

// Values holding what XML readers change (CR, alone or before LF) and what
// splits lines in tools that read them (U+2028, NEL and other C1 controls)
// read back exactly: through Python's XML parser straight from the socket,
// through --xml's line, and as escapes in the readable line.
TEST_F(QuorinPipe, ValuesReadBackExactlyFromTheSocketAndFromBothForms) {
  // CRLF, a lone CR, U+2028, NEL and the C1 control 0x9B; the literal is split before "csi"
  // because a hex escape would otherwise keep reading the hex digit c.
  const std::string msg = "ORA-01555: snapshot\r\ntoo old\rhere\xE2\x80\xA8next\xC2\x85nel\xC2\x9B" "csi";
  const std::string receiver = "Ana\r<ana@example.com>";
  TDBManagerInterface result;
  result.SetApplication(13);
  result.SetMSG(msg);
  result.SetError("line1\rline2");
  TMailerInterface mail;
  mail.SetReceiver(receiver);
  mail.SetCategory("K\r\n");
  mail.SetResultText("Fallido");
  // The procedure result is served first and the mail result second; the checks below rely on that
  // order.
  Serve({Maintenance(&TXMLDBManager::EncodeProcedureResult, result), Mail(&TXMLMailer::EncodeMailResult, mail)});

  // Each element's text of every envelope, as Python's parser gives it, as
  // JSON (code points escaped): one line per envelope.
  const std::string values =
      "import json, sys, xml.etree.ElementTree as ET\n"
      "def values(text):\n"
      "    root = ET.fromstring(text)\n"
      "    return json.dumps([[e.tag, e.text or ''] for e in root.iter()] + [sorted(e.attrib.items()) for e in root.iter()])\n";
  // Connects straight to the socket, sends one frame of a 4-byte big-endian length and "go", then
  // reads two length-prefixed frames, looping in exact until each is whole.
  const std::string fromSocket =
      values +
      "import socket, struct\n"
      "s = socket.socket(socket.AF_UNIX); s.connect(sys.argv[1])\n"
      "s.sendall(struct.pack('>I', 2) + b'go')\n"
      "def exact(n):\n"
      "    b = b''\n"
      "    while len(b) < n: b += s.recv(n - len(b))\n"
      "    return b\n"
      "for _ in range(2):\n"
      "    print(values(exact(struct.unpack('>I', exact(4))[0]).decode('utf-8')))\n";
  // Splitting on '\n' leaves an empty last piece after the final newline, which [:-1] drops.
  const std::string fromLines = values + "for line in sys.stdin.read().split('\\n')[:-1]: print(values(line))\n";
  // The first envelope as the parser sees it; Status, Elapsed and Code read 0 because they were
  // never set, and only Action carries an attribute (ID 1200004).
  const std::string expected =
      "[[\"Message\", \"\"], [\"Header\", \"\"], [\"Source\", \"1200\"], [\"Destination\", \"1000\"], "
      "[\"Data\", \"\"], [\"Action\", \"\"], [\"Application\", \"13\"], [\"Status\", \"0\"], [\"Elapsed\", \"0\"], "
      "[\"Error\", \"line1\\rline2\"], [\"Code\", \"0\"], "
      "[\"MSG\", \"ORA-01555: snapshot\\r\\ntoo old\\rhere\\u2028next\\u0085nel\\u009bcsi\"], "
      "[], [], [], [], [], [[\"ID\", \"1200004\"]], [], [], [], [], [], []]\n";

  const std::string base = runtimeDir + "/python";
  // The Python reader bypasses quorin-pipe, so its output is the reference both printed forms must
  // match.
  Child socketReader("/usr/bin/python3", {"-c", fromSocket, runtimeDir + "/pipes/" + Name}, base);
  ASSERT_EQ(socketReader.Wait(std::chrono::seconds(30)), 0) << ReadFile(base + ".err");
  const std::string direct = ReadFile(base + ".out");
  EXPECT_EQ(direct.substr(0, direct.find('\n') + 1), expected);
  // The mail envelope is on the second line; the receiver travels in the element To, and its CR
  // and the CRLF in Category must survive.
  EXPECT_NE(direct.find("[\"To\", \"Ana\\r<ana@example.com>\"], [\"Category\", \"K\\r\\n\"]"),
            std::string::npos)
      << direct;

  const Run xml = Tool({Name, "--xml", "--send", "go", "--count", "2", "--timeout", "20"});
  ASSERT_EQ(xml.status, 0) << xml.err;
  // Exactly two newlines means every CR and LF inside values was turned into a character reference
  // on the --xml line.
  EXPECT_EQ(std::count(xml.out.begin(), xml.out.end(), '\n'), 2) << xml.out;
  const std::string lines = runtimeDir + "/xml-lines";
  {
    // The stream is a temporary, so it is flushed and closed before the reader opens the file.
    std::ofstream(lines, std::ios::binary) << xml.out;
  }
  // The sh -c script receives the Python program as $0 and the file as $1, which avoids quoting
  // the program inside the shell command.
  Child lineReader("/bin/sh", {"-c", "exec /usr/bin/python3 -c \"$0\" < \"$1\"", fromLines, lines}, base + "2");
  ASSERT_EQ(lineReader.Wait(std::chrono::seconds(30)), 0) << ReadFile(base + "2.err");
  // Identical JSON proves that &#13;, &#10; and the other references in the one-line form parse
  // back to the exact original values.
  EXPECT_EQ(ReadFile(base + "2.out"), direct) << "--xml reads back as the socket's texts";

  const Run readable = Tool({Name, "--send", "go", "--count", "2", "--timeout", "20"});
  ASSERT_EQ(readable.status, 0) << readable.err;
  EXPECT_EQ(std::count(readable.out.begin(), readable.out.end(), '\n'), 2) << readable.out;
  EXPECT_NE(readable.out.find("error=\"line1\\rline2\" code=0 "
                              "msg=\"ORA-01555: snapshot\\r\\ntoo old\\rhere\\u2028next\\u0085nel\\u009Bcsi\"\n"),
            std::string::npos)
      << readable.out;
  EXPECT_NE(readable.out.find("receiver=\"Ana\\r<ana@example.com>\" category=\"K\\r\\n\""), std::string::npos)
      << readable.out;
}

// Output that cannot be written ends the watch with status 1 and the reason.
TEST_F(QuorinPipe, OutputThatCannotBeWrittenEndsWithStatusOne) {
  TMailerInterface status;
  status.SetGauge("0");
  Serve({Mail(&TXMLMailer::EncodeStatus, status)});
  for (const char* form : {"", "--xml"}) {
    SCOPED_TRACE(form);
    // Gives separate output files for the plain form and the --xml form.
    const std::string base = runtimeDir + "/full" + form;
    // Writes to /dev/full fail with ENOSPC, so the tool must report that write error and end with
    // status 1.
    Child tool("/bin/sh",
               {"-c", "exec \"$0\" \"$1\" --send go --count 1 --timeout 20 " + std::string(form) + " > /dev/full",
                QUORIN_PIPE_PATH, Name},
               base);
    EXPECT_EQ(tool.Wait(std::chrono::seconds(30)), 1);
    EXPECT_NE(ReadFile(base + ".err").find("quorin-pipe: cannot write the output: No space left on device"),
              std::string::npos)
        << ReadFile(base + ".err");
  }
}

}  // namespace
