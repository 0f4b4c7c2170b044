#pragma once
// The values of one message on the mail channel "Quorin.Mailer.Service".
// Counts travel as text: senders turn their numbers into decimal text before
// they fill the object.

#include <cstdint>
#include <string>

class TMailerInterface {
public:
    TMailerInterface() = default;

    int32_t GetActionID() const { return FActionID; }
    void SetActionID(int32_t value) { FActionID = value; }

    const std::string& GetRecordCount() const { return FRecordCount; }
    void SetRecordCount(const std::string& value) { FRecordCount = value; }

    const std::string& GetProgress() const { return FProgress; }
    void SetProgress(const std::string& value) { FProgress = value; }

    const std::string& GetProtocolName() const { return FProtocolName; }
    void SetProtocolName(const std::string& value) { FProtocolName = value; }

    const std::string& GetReceiver() const { return FReceiver; }
    void SetReceiver(const std::string& value) { FReceiver = value; }

    const std::string& GetCategory() const { return FCategory; }
    void SetCategory(const std::string& value) { FCategory = value; }

    const std::string& GetResultText() const { return FResultText; }
    void SetResultText(const std::string& value) { FResultText = value; }

    const std::string& GetGauge() const { return FGauge; }
    void SetGauge(const std::string& value) { FGauge = value; }

private:
    int32_t FActionID = 0;
    std::string FRecordCount;     // element RecordCount
    std::string FProgress;        // element Progress
    std::string FProtocolName;    // element Type
    std::string FReceiver;        // element To
    std::string FCategory;        // element Category
    std::string FResultText;      // element Result
    std::string FGauge;           // element Gauge
};
