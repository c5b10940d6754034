// Registering a peripheral with the back office.
#include "backoffice/exchanges.hpp"

#include <gtest/gtest.h>

#include "support/backoffice_standin.hpp"
#include "support/captured_log.hpp"

namespace ombrix::backoffice {
namespace {

using testing::Answer;
using testing::BackofficeStandin;
using testing::CapturedLog;

TEST(PeripheralType, MapsTheFourIndicatorsExactly) {
  const std::vector<std::pair<std::string, std::string>> table = {
      {"cash_drawer", "CASH_DRAWER"},         {"barcode_printer", "BARCODE_PRINTER"},
      {"receipt_printer", "RECEIPT_PRINTER"}, {"regular_printer", "REGULAR_PRINTER"},
      {"", "unknown_type"},                   {"Cash_Drawer", "unknown_type"},
      {"cash_drawer ", "unknown_type"},       {"CASH_DRAWER", "unknown_type"},
      {"scanner", "unknown_type"}};
  for (const auto& [indicator, type] : table) EXPECT_EQ(getPeripheralType(indicator), type) << indicator;
}

class RegisterDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    config.CoreApiUrl = office.url();
    config.OmbrixId = 42;
    config.Identifier = "dev-1";
    config.Token = "s3cret";
  }
  Result<OmbrixPeripheralResponse> registerPrinter() const { return RegisterPeripheral(config, printer); }

  BackofficeStandin office;
  config::Config config;
  PeripheralRegistration printer{"42-04b8-0202", "", "receipt_printer"};
};

TEST_F(RegisterDevice, PostsThePeripheralWithTheBearerToken) {
  office.script("/ombrixes/42/peripherals",
                {Answer{.body = R"({"ombrixPeripheralId":9,"identifier":"42-04b8-0202","status":"AVAILABLE","type":"RECEIPT_PRINTER"})"}});
  CapturedLog log;
  auto answer = registerPrinter();
  ASSERT_TRUE(answer.has_value()) << answer.error().text();
  EXPECT_EQ(answer->OmbrixPeripheralId, 9);
  EXPECT_EQ(answer->Status, "AVAILABLE");
  EXPECT_TRUE(log.messages().empty());

  auto requests = office.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/ombrixes/42/peripherals");
  EXPECT_EQ(requests[0].body, R"({"identifier":"42-04b8-0202","name":"","type":"RECEIPT_PRINTER"})");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer s3cret");
}

TEST_F(RegisterDevice, UsesTheDevicesIdForThePathAndThePeripheralsForTheIdentifier) {
  config.CoreApiUrl = office.url() + "/core/api";
  config.OmbrixId = 0;
  printer.identifier = "7-04b8-0202";
  printer.name = "Drawer \"A\"";
  printer.typeIndicator = "";
  office.script("/core/api/ombrixes/0/peripherals", {Answer{.body = "{}"}});
  ASSERT_TRUE(registerPrinter().has_value());
  auto requests = office.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/core/api/ombrixes/0/peripherals");
  EXPECT_EQ(requests[0].body, R"({"identifier":"7-04b8-0202","name":"Drawer \"A\"","type":"unknown_type"})");
}

TEST_F(RegisterDevice, AnErrorStatusWithAJsonBodyCountsAsSuccess) {
  office.script("/ombrixes/42/peripherals", {Answer{.status = 409, .body = R"({"message":"already registered"})"}});
  auto answer = registerPrinter();
  ASSERT_TRUE(answer.has_value()) << answer.error().text();
  EXPECT_EQ(*answer, backoffice::OmbrixPeripheralResponse{});
}

TEST_F(RegisterDevice, ReturnsFailuresWithoutLoggingOrShowingTheToken) {
  office.script("/ombrixes/42/peripherals", {Answer{.status = 401, .body = "<html>Unauthorized</html>", .contentType = "text/html"}});
  CapturedLog log;
  auto html = registerPrinter();
  ASSERT_FALSE(html.has_value());
  EXPECT_TRUE(html.error().text().starts_with("decoding answer: ")) << html.error().text();

  config.CoreApiUrl = "http://127.0.0.1:1";
  auto unreachable = registerPrinter();
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_EQ(unreachable.error().text().find("s3cret"), std::string::npos) << unreachable.error().text();
  EXPECT_TRUE(log.messages().empty());
}

TEST_F(RegisterDevice, AnEmptyTokenSendsTheBareScheme) {
  config.Token = "";
  (void)registerPrinter();
  auto requests = office.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The server drops the value's trailing blank; the scheme word must still arrive.
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer");
}

}  // namespace
}  // namespace ombrix::backoffice
