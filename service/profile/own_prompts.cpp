#include "profile/own_prompts.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/text.h"
#include "profile/store.h"
#include "profile/text.h"
#include "prompts/prompts.h"

namespace profile {
namespace fs = std::filesystem;
namespace {

base::Error checkType(std::string_view type) {
  if (BuiltinPrompt(type).empty()) {
    return base::Error::New("неизвестный тип промпта «" + std::string(type) +
                            "» (general, sql, algo, design, review, quiz)");
  }
  return {};
}

fs::path promptPath(std::string_view type) {
  return ConfigDir() / "prompts" / (std::string(type) + ".md");
}

base::Error checkText(std::string_view text) {
  if (base::TrimSpace(text).empty()) {
    return base::Error::New("промпт пуст; чтобы вернуть встроенный, нажмите «Сбросить»");
  }
  if (text.size() > kMaxPromptBytes) {
    return base::Error::New(base::Sprintf("промпт слишком велик: %zu КБ, можно не больше %zu КБ",
                                          text.size() >> 10, kMaxPromptBytes >> 10));
  }
  base::Result<std::string> checked = TextFromBytes(text, Format::Markdown);
  return checked.ok() ? base::Error() : checked.error();
}

}  // namespace

std::string_view BuiltinPrompt(std::string_view type) {
  if (type == "general") return prompts::GeneralPrompt;
  if (type == "sql") return prompts::SQLPrompt;
  if (type == "algo") return prompts::AlgoPrompt;
  if (type == "design") return prompts::DesignPrompt;
  if (type == "review") return prompts::ReviewPrompt;
  if (type == "quiz") return prompts::QuizPrompt;
  return {};
}

std::string_view PromptTypeOf(std::string_view prompt) {
  for (std::string_view type : kPromptTypes) {
    if (BuiltinPrompt(type) == prompt) return type;
  }
  return {};
}

PromptChoice EffectivePrompt(std::string_view type) {
  PromptChoice choice;
  choice.Text = std::string(BuiltinPrompt(type));
  if (choice.Text.empty()) return choice;
  fs::path path = promptPath(type);
  std::error_code ec;
  if (!fs::exists(path, ec)) return choice;
  auto fallBack = [&](const std::string& why) {
    choice.Notice = base::Sprintf("свой промпт %s не используется (%s): взят встроенный",
                                  path.string().c_str(), why.c_str());
    return choice;
  };
  std::uintmax_t size = fs::file_size(path, ec);
  if (ec) return fallBack(ec.message());
  if (size > kMaxPromptBytes) return fallBack("файл больше 256 КБ");
  std::ifstream in(path, std::ios::binary);
  if (!in) return fallBack(std::strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  if (base::TrimSpace(text).empty()) return fallBack("файл пуст");
  base::Result<std::string> checked = TextFromBytes(text, Format::Markdown);
  if (!checked.ok()) return fallBack(checked.error().message());
  choice.Text = std::move(checked.value());
  choice.Own = true;
  return choice;
}

base::Error SaveOwnPrompt(std::string_view type, std::string_view text) {
  if (base::Error err = checkType(type)) return err;
  if (base::Error err = checkText(text)) return err;
  return WriteFileAtomically(promptPath(type), text);
}

base::Error ResetOwnPrompt(std::string_view type) {
  if (base::Error err = checkType(type)) return err;
  std::error_code ec;
  fs::remove(promptPath(type), ec);
  if (ec) return base::Error::New("не удалось удалить свой промпт: " + ec.message());
  return {};
}

}  // namespace profile
