#include "profile/commands.h"

#include <openssl/evp.h>

#include <algorithm>

#include "base/log.h"
#include "base/text.h"
#include "profile/compose.h"
#include "profile/own_prompts.h"
#include "profile/store.h"
#include "profile/text.h"

namespace profile {
namespace {

using protocol::Json;
using Reply = std::function<void(protocol::Message)>;

// The command's own fields travel in "values", as the settings commands' do.
std::string field(const protocol::ClientMessage& msg, const char* key) {
  if (!msg.Values.is_object()) return {};
  auto it = msg.Values.find(key);
  return it != msg.Values.end() && it->is_string() ? it->get<std::string>() : std::string();
}

base::Result<std::string> decodeBase64(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c != '\n' && c != '\r' && c != ' ') clean += c;
  }
  if (clean.size() % 4 != 0) return base::Error::New("данные файла повреждены (не Base64)");
  std::string out(clean.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(clean.data()),
                          static_cast<int>(clean.size()));
  if (n < 0) return base::Error::New("данные файла повреждены (не Base64)");
  // EVP_DecodeBlock counts the padding as zero bytes.
  std::size_t pad = 0;
  if (!clean.empty() && clean.back() == '=') pad++;
  if (clean.size() > 1 && clean[clean.size() - 2] == '=') pad++;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

Json profileState() {
  Settings s = CurrentSettings();
  Json j = Json::object();
  j["active"] = s.Profile;
  Json names = Json::array();
  for (const std::string& n : ListProfiles()) names.push_back(n);
  j["profiles"] = std::move(names);
  j["answer_language"] = s.AnswerLanguage;
  j["max_chars"] = s.MaxChars;
  Json skip = Json::array();
  for (const std::string& t : s.Skip) skip.push_back(t);
  j["skip"] = std::move(skip);
  Json types = Json::array();
  for (std::string_view t : kPromptTypes) {
    Json row = Json::object();
    row["type"] = t;
    row["own"] = EffectivePrompt(t).Own;
    types.push_back(std::move(row));
  }
  j["prompt_types"] = std::move(types);
  j["status"] = ProfileStatusLine();
  return j;
}

Json profileData(const Profile& p) {
  Json j = Json::object();
  j["name"] = p.Name;
  Json parts = Json::array();
  for (const PartText& part : p.Parts) {
    Json row = Json::object();
    row["part"] = part.Part;
    row["file"] = part.File;
    row["text"] = part.Text;
    row["chars"] = CountChars(part.Text);
    row["tokens"] = EstimateTokens(part.Text);
    row["error"] = part.Error;
    parts.push_back(std::move(row));
  }
  j["parts"] = std::move(parts);
  j["chars"] = p.Chars;
  j["tokens"] = p.Tokens;
  int64_t max = CurrentSettings().MaxChars;
  j["max_chars"] = max;
  j["over_limit"] = static_cast<int64_t>(p.Chars) > max;
  return j;
}

Json promptData(std::string_view type) {
  PromptChoice c = EffectivePrompt(type);
  Json j = Json::object();
  j["type"] = type;
  j["own"] = c.Own;
  j["text"] = c.Text;
  j["builtin"] = BuiltinPrompt(type);
  j["notice"] = c.Notice;
  return j;
}

void send(const Reply& reply, const char* type, Json metadata) {
  protocol::Message m = protocol::NewDirectReply(type);
  m.Metadata = std::move(metadata);
  reply(std::move(m));
}

void replyError(const Reply& reply, const std::string& command, const std::string& text) {
  base::Logf("Profile command %s refused: %s", command.c_str(), text.c_str());
  protocol::Message m = protocol::NewDirectReply("profile_error", text);
  m.Metadata = Json::object();
  m.Metadata["command"] = command;
  reply(std::move(m));
}

void replyProfile(const Reply& reply, const std::string& command, const std::string& name) {
  base::Result<Profile> p = LoadProfile(name);
  if (!p.ok()) return replyError(reply, command, p.error().message());
  send(reply, "profile_data", profileData(p.value()));
}

// A part pasted into the panel keeps the plain-text form of a .txt file put there by hand.
Format pastedFormat(const std::string& name, const std::string& part) {
  base::Result<Profile> p = LoadProfile(name);
  if (p.ok()) {
    for (const PartText& t : p->Parts) {
      if (t.Part == part && t.File == part + ".txt") return Format::Text;
    }
  }
  return Format::Markdown;
}

}  // namespace

void HandleCommand(const protocol::ClientMessage& msg, const Reply& reply) {
  const std::string& type = msg.Type;
  base::Logf("Profile command from web interface: %s", type.c_str());
  const std::string name = field(msg, "name");
  auto fail = [&](const base::Error& err) { replyError(reply, type, err.message()); };

  if (type == "profile_state") return send(reply, "profile_state", profileState());
  if (type == "profile_read") return replyProfile(reply, type, name);
  if (type == "profile_create") {
    if (base::Error err = CreateProfile(name)) return fail(err);
    return send(reply, "profile_state", profileState());
  }
  if (type == "profile_delete") {
    if (base::Error err = DeleteProfile(name)) return fail(err);
    if (CurrentSettings().Profile == name) {
      if (base::Error err = ChangeSetting("PROFILE", "")) return fail(err);
    }
    return send(reply, "profile_state", profileState());
  }
  if (type == "profile_select") {
    if (base::Error err = ChangeSetting("PROFILE", name)) return fail(err);
    return send(reply, "profile_state", profileState());
  }
  if (type == "profile_setting") {
    static const char* const kKeys[] = {"ANSWER_LANGUAGE", "PROFILE_MAX_CHARS", "PROFILE_SKIP"};
    const std::string key = field(msg, "key");
    if (std::none_of(std::begin(kKeys), std::end(kKeys), [&](const char* k) { return key == k; })) {
      return replyError(reply, type, "неизвестная настройка «" + key + "»");
    }
    if (base::Error err = ChangeSetting(key, field(msg, "value"))) return fail(err);
    // Named, so a page with further changes on their way can tell its own answer.
    Json state = profileState();
    state["setting"] = key;
    return send(reply, "profile_state", std::move(state));
  }
  if (type == "profile_save") {
    const std::string part = field(msg, "part");
    if (base::Error err = SavePart(name, part, msg.Content, pastedFormat(name, part))) {
      return fail(err);
    }
    return replyProfile(reply, type, name);
  }
  if (type == "profile_load_file") {
    const std::string fileName = field(msg, "fileName");
    std::optional<Format> format = FormatFromFileName(fileName);
    if (!format) {
      return replyError(reply, type,
                        "«" + fileName + "»: поддерживаются файлы .md, .txt и .pdf");
    }
    base::Result<std::string> bytes = decodeBase64(field(msg, "data"));
    if (!bytes.ok()) return fail(bytes.error());
    if (base::Error err = SavePart(name, field(msg, "part"), bytes.value(), *format)) {
      return replyError(reply, type, "«" + fileName + "»: " + err.message());
    }
    return replyProfile(reply, type, name);
  }
  const std::string promptType = field(msg, "promptType");
  if (type == "prompt_read") {
    if (BuiltinPrompt(promptType).empty()) {
      return replyError(reply, type, "неизвестный тип промпта «" + promptType + "»");
    }
    return send(reply, "prompt_data", promptData(promptType));
  }
  if (type == "prompt_save") {
    if (base::Error err = SaveOwnPrompt(promptType, msg.Content)) return fail(err);
    return send(reply, "prompt_data", promptData(promptType));
  }
  if (type == "prompt_reset") {
    if (base::Error err = ResetOwnPrompt(promptType)) return fail(err);
    return send(reply, "prompt_data", promptData(promptType));
  }
  replyError(reply, type, "неизвестная команда " + type);
}

}  // namespace profile
