// The page's settings panel: what it shows (each value with where it came from, the API key
// only masked), saving, and "Test connection".
#include "main/settings_page.h"

#include <optional>

#include "ai/check.h"
#include "ai/client.h"
#include "base/log.h"
#include "config/config.h"
#include "config/settings.h"

namespace app {
namespace {

using protocol::Json;

constexpr const char* kAPIKey = "OPENAI_API_KEY";
constexpr const char* kProxyURL = "SOCKS5_PROXY_URL";

// The keys the panel shows and may save. The profile's keys are saved by its own section.
struct PanelKey {
  const char* key;
  bool atStartOnly;  // read once at start: a change applies after a restart
};
constexpr PanelKey kPanelKeys[] = {
    {"OPENAI_API_KEY", false},      {"OPENAI_BASE_URL", false},   {"OPENAI_MODEL", false},
    {"OPENAI_WHISPER_MODEL", false}, {"SOCKS5_PROXY_ENABLED", false}, {"SOCKS5_PROXY_URL", false},
    {"ANSWER_LANGUAGE", false},     {"LISTEN_ON_START", true},    {"AUTO_ANSWER", false},
    {"ECHO_CANCEL", false},         {"SCREENSHOT_AREA", false},   {"SAVE_HISTORY", true},
    {"PROFILE", false},             {"PROFILE_MAX_CHARS", false}, {"PROFILE_SKIP", false},
};

const PanelKey* panelKey(const std::string& key) {
  for (const PanelKey& k : kPanelKeys) {
    if (key == k.key) return &k;
  }
  return nullptr;
}

// At most the last four characters of a key ever reach a page, and none of a short one.
std::string maskKey(const std::string& key) {
  if (key.empty()) return "";
  return key.size() >= 16 ? "••••" + key.substr(key.size() - 4) : "••••";
}

// What a page may see of a value.
std::string shown(const std::string& key, const std::string& value) {
  if (key == kAPIKey) return maskKey(value);
  if (key == kProxyURL) return ai::MaskURLPassword(value);
  return value;
}

protocol::Message reply(const char* type, Json meta, std::string content = {}) {
  protocol::Message m = protocol::NewDirectReply(type, std::move(content));
  m.Metadata = std::move(meta);
  return m;
}

Json snapshot() {
  Json out = Json::object();
  out["path"] = config::SettingsPath();
  out["problem"] = ai::CurrentProblem();
  Json issues = Json::array();
  for (const config::SettingsIssue& i : config::CurrentSettingsIssues()) issues.push_back(i.Text);
  out["issues"] = std::move(issues);
  Json fields = Json::object();
  for (const PanelKey& k : kPanelKeys) {
    config::Lookup now = config::LookupSetting(k.key);
    std::optional<std::string> saved = config::SettingsFileValue(k.key);
    Json f = Json::object();
    f["value"] = shown(k.key, now.Value.value_or(""));
    f["source"] = config::SourceName(now.From);
    f["set"] = now.Value.has_value() && !now.Value->empty();
    // The user's own value that the environment keeps from taking effect.
    f["saved"] = saved ? Json(shown(k.key, *saved)) : Json();
    f["overridden"] = now.From == config::Source::Environment && saved.has_value();
    f["restart"] = k.atStartOnly;
    fields[k.key] = std::move(f);
  }
  out["fields"] = std::move(fields);
  return out;
}

// The changes a "settings_save" asks for: a string sets, null takes the key out of the file.
// A proxy URL sent back as the page was shown it (password masked) is no change.
base::Result<std::vector<config::SettingChange>> changesFrom(const Json& values) {
  std::vector<config::SettingChange> changes;
  if (!values.is_object()) return base::Error::New("нет значений для сохранения");
  for (auto it = values.begin(); it != values.end(); ++it) {
    const std::string& key = it.key();
    if (!panelKey(key)) return base::Error::New("настройку " + key + " здесь менять нельзя");
    if (it->is_null()) {
      changes.emplace_back(key, std::nullopt);
      continue;
    }
    if (it->is_boolean()) {
      changes.emplace_back(key, it->get<bool>() ? "true" : "false");
      continue;
    }
    if (!it->is_string()) return base::Error::New("значение " + key + " должно быть строкой");
    std::string v = it->get<std::string>();
    if (key == kProxyURL) {
      std::string current = config::LookupSetting(kProxyURL).Value.value_or("");
      if (v == ai::MaskURLPassword(current) && v != current) continue;
    }
    changes.emplace_back(key, std::move(v));
  }
  return changes;
}

void handleSave(const protocol::ClientMessage& msg, const SettingsReply& send) {
  base::Result<std::vector<config::SettingChange>> changes = changesFrom(msg.Values);
  base::Error err = changes.ok() ? config::SaveSettings(changes.value()) : changes.error();
  if (err) {
    base::Logf("Settings: not saved: %s", err.message().c_str());
    return send(reply("settings_error", Json::object(), err.message()));
  }
  Json meta = snapshot();
  Json overridden = Json::array();
  for (const auto& [key, value] : changes.value()) {
    if (config::LookupSetting(key).From == config::Source::Environment) overridden.push_back(key);
  }
  meta["overridden_now"] = std::move(overridden);
  base::Logf("Settings: %zu value(s) saved to %s", changes->size(), config::SettingsPath().c_str());
  send(reply("settings_saved", std::move(meta)));
}

// The settings as saved, with the form's values over them: a test before saving.
ai::ClientSettings checkedSettings(const Json& values, std::string* model) {
  ai::ClientSettings s = ai::SettingsFromConfig();
  *model = config::Get()->Model;
  if (!values.is_object()) return s;
  auto text = [&](const char* key, std::string* out) {
    auto it = values.find(key);
    if (it != values.end() && it->is_string()) *out = it->get<std::string>();
  };
  std::string key;
  text(kAPIKey, &key);
  if (!key.empty()) s.APIKey = key;
  text("OPENAI_BASE_URL", &s.BaseURL);
  text("OPENAI_MODEL", model);
  std::string proxy = ai::MaskURLPassword(s.ProxyURL);
  text(kProxyURL, &proxy);
  if (proxy != ai::MaskURLPassword(s.ProxyURL)) s.ProxyURL = proxy;
  if (auto it = values.find("SOCKS5_PROXY_ENABLED"); it != values.end()) {
    bool on = false;
    if (it->is_boolean()) on = it->get<bool>();
    if (it->is_string()) config::ParseBool(it->get<std::string>(), &on);
    s.ProxyEnabled = on;
  }
  return s;
}

void handleCheck(const protocol::ClientMessage& msg, const SettingsReply& send) {
  std::string model;
  ai::ClientSettings s = checkedSettings(msg.Values, &model);
  // The form's values are checked as they would be saved, so a typo is named, not sent.
  for (const auto& [key, value] : {std::pair<const char*, std::string>{kAPIKey, s.APIKey},
                                   {"OPENAI_BASE_URL", s.BaseURL}, {kProxyURL, s.ProxyURL}}) {
    if (base::Error err = config::ValidateSetting(key, value)) {
      Json meta = Json::object();
      meta["kind"] = key == std::string(kProxyURL) ? "proxy" : key == std::string(kAPIKey) ? "key" : "url";
      meta["message"] = err.message();
      meta["listed"] = false;
      meta["models"] = Json::array();
      return send(reply("settings_check", std::move(meta)));
    }
  }
  ai::ConnectionCheck c = ai::CheckConnection(s, model, ai::CurrentLimits().ModelsDeadline);
  base::Logf("Settings: connection check: %s", c.Kind.c_str());
  Json meta = Json::object();
  meta["kind"] = c.Kind;
  meta["message"] = c.Message;
  meta["listed"] = c.Listed;
  meta["models"] = c.Models;
  send(reply("settings_check", std::move(meta)));
}

}  // namespace

void HandleSettingsCommand(const protocol::ClientMessage& msg, const SettingsReply& send) {
  const std::string& type = msg.Type;
  base::Logf("Settings command from web interface: %s", type.c_str());
  if (type == "settings_get") {
    // The panel opens on what the file says now, an edit by hand included.
    config::RefreshSettings();
    return send(reply("settings", snapshot()));
  }
  if (type == "settings_save") return handleSave(msg, send);
  if (type == "settings_check") return handleCheck(msg, send);
  send(protocol::NewDirectReply("error", "неизвестная команда " + type));
}

}  // namespace app
