#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "ai/client.h"
#include "ai/testing/fake_openai.h"
#include "config/config.h"
#include "protocol/message.h"
#include "protocol/web_ui.h"

// Shared ground of the ai tests: one fake API server for the suite, a fresh configuration and
// state per test, and a broadcast sink that records what would reach the pages.
namespace ai::testing {

inline constexpr const char* kTestKey = "sk-test-DO-NOT-PRINT-4242";

class AiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto server = FakeOpenAI::Start();
    ASSERT_TRUE(server.ok()) << server.error().message();
    server_ = std::move(server.value()).release();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(server_, nullptr);
    SetLimitsForTesting(Limits{});
    Configure(BaseConfig());
    protocol::SetBroadcastSink([this](protocol::Message m) {
      std::lock_guard lock(mu_);
      sent_.push_back(std::move(m));
    });
    // The recording sink stands for one open page.
    protocol::SetWebUIServing(8080, [] { return std::size_t{1}; });
  }
  void TearDown() override {
    protocol::SetWebUINotServing();
    protocol::SetBroadcastSink(nullptr);
    ResetClientForTesting();
  }

  static config::Config BaseConfig() {
    config::Config cfg;
    cfg.APIKey = kTestKey;
    cfg.OpenAIBaseURL = server_->BaseURL();
    cfg.Model = "gpt-4o-mini";
    return cfg;
  }
  // Installs the configuration and a client for it without the start-up test.
  static void Configure(const config::Config& cfg) {
    config::InitializeWith(cfg);
    ResetClientForTesting();
  }

  std::vector<protocol::Message> Sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  std::vector<protocol::Message> SentOfType(const std::string& type) {
    std::vector<protocol::Message> out;
    for (auto& m : Sent())
      if (m.Type == type) out.push_back(m);
    return out;
  }
  void ClearSent() {
    std::lock_guard lock(mu_);
    sent_.clear();
  }

  static inline FakeOpenAI* server_ = nullptr;
  std::mutex mu_;
  std::vector<protocol::Message> sent_;
};

}  // namespace ai::testing
