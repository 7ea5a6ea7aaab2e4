// The accessor view over a caller's record. The record's layout itself is checked at compile time
// (wexo_ipmi_command_data.h).
#include "yrsa_wexoipmi/wexo_ipmi_command_data.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Builds a view over a plain record and then reads the record directly, so the checks see what the
// view wrote through to it. Making the view already changes the record and the configuration it
// points to, and the setters then work on that cleared state. Record and configuration must
// therefore outlive the view.
TEST(CWexoIPMICommandData, MakingAViewClearsTheResponseAndTheCallersPollingFields) {
    _WexoIPMIConfiguration configuration{1, 2, 3, 4, 7, 9};
    _WexoIPMICommandData record{};
    record.Configuration = &configuration;
    record.RequestLength = 2;
    record.ResponseLength = 17;
    std::memset(record.ResponseBuffer, 0xAB, sizeof(record.ResponseBuffer));
    record.RequestBuffer[0] = 0x06;

    CWexoIPMICommandData view(&record);

    EXPECT_EQ(std::vector<uint8_t>(record.ResponseBuffer, record.ResponseBuffer + 255), std::vector<uint8_t>(255, 0));
    EXPECT_EQ(configuration.PollingByte, 0u);
    EXPECT_EQ(configuration.PollingStatus, 0u);
    EXPECT_EQ(configuration.RetryCount, 3u) << "only the polling fields are reset";
    EXPECT_EQ(record.ResponseLength, 17u) << "the caller's expected length stays";
    EXPECT_EQ(record.RequestBuffer[0], 0x06);
    EXPECT_EQ(view.GetResponseBufferData(255), nullptr) << "no address outside the buffer";
}

TEST(CWexoIPMICommandData, AViewOverARecordWithoutConfigurationStillClearsTheResponse) {
    _WexoIPMICommandData record{};
    // The last byte is set, so the clearing must reach the end of the buffer even when there are
    // no polling fields to reset.
    record.ResponseBuffer[254] = 0x11;
    CWexoIPMICommandData view(&record);
    EXPECT_EQ(record.ResponseBuffer[254], 0);
    EXPECT_EQ(view.GetConfigurationData(), nullptr);
}

TEST(CWexoIPMICommandData, BufferSettersAcceptUpTo255BytesAndRefuseMoreWithoutChange) {
    _WexoIPMICommandData record{};
    CWexoIPMICommandData view(&record);
    // 300 bytes are available to read, so a refusal of 256 comes from the record's limit of 255
    // and not from the source.
    std::vector<uint8_t> bytes(300, 0x5C);

    view.SetRequestBufferData(bytes.data(), 255);
    EXPECT_EQ(record.RequestLength, 255u);
    EXPECT_EQ(record.RequestBuffer[254], 0x5C);

    std::vector<uint8_t> other(300, 0x01);
    view.SetRequestBufferData(other.data(), 256);
    EXPECT_EQ(record.RequestLength, 255u);
    EXPECT_EQ(record.RequestBuffer[0], 0x5C);

    view.SetResponseBufferData(other.data(), 256);
    // Still 0 from the zeroed record: a refused length is not stored.
    EXPECT_EQ(record.ResponseLength, 0u);
    view.SetResponseBufferData(nullptr, 4);
    EXPECT_EQ(record.ResponseLength, 4u) << "a null source sets the length only";
    EXPECT_EQ(record.ResponseBuffer[0], 0);
}

TEST(CWexoIPMICommandData, PollingIsRequiredUnlessThePollingByteIsAllOnes) {
    _WexoIPMIConfiguration configuration{};
    _WexoIPMICommandData record{};
    record.Configuration = &configuration;
    CWexoIPMICommandData view(&record);
    // 0xFFFFFFFE differs from all ones in one bit and still requires polling, so the whole value
    // is compared.
    for (uint32_t value : {0u, 1u, 0xFFFFFFFEu}) {
        view.SetPollingByteStatus(value, 0);
        EXPECT_TRUE(view.IsPollingRequired()) << value;
    }
    view.SetPollingByteStatus(0xFFFFFFFFu, 3);
    EXPECT_FALSE(view.IsPollingRequired());
    EXPECT_EQ(view.GetPollingStatus(), 3);
}

}  // namespace
