#include "hotkey/report.h"

#include "base/text.h"
#include "console/console.h"
#include "desktop/session.h"
#include "hotkey/catalogue.h"

namespace hotkey {
namespace {

KeyReport g_report;

const char* sessionName(quorvel::desktop::SessionKind kind) {
  using quorvel::desktop::SessionKind;
  switch (kind) {
    case SessionKind::kX11: return "x11";
    case SessionKind::kXWayland: return "xwayland";
    case SessionKind::kWaylandOnly: return "wayland";
    case SessionKind::kNone: break;
  }
  return "none";
}

}  // namespace

std::vector<std::string> SessionNoticeLines() {
  auto session = quorvel::desktop::DetectSession();
  using quorvel::desktop::SessionKind;
  // XInput2 raw events reach an XWayland client only while one of XWayland's own windows has
  // the focus, and Debian 12's Wayland desktops let no program own global keys; what every
  // desktop does offer is binding a key to a command.
  if (session.kind == SessionKind::kXWayland)
    return {"⚠️  Сеанс XWayland (" + session.evidence +
                "): глобальные горячие клавиши доходят сюда, только пока фокус у окна X11.",
            "   Назначьте клавиши в настройках клавиатуры рабочего стола на команду "
            "«quorvel-server --trigger ИМЯ» (voice, sql, stop, ...; см. README)."};
  if (session.kind == SessionKind::kWaylandOnly)
    return {"⚠️  Сеанс Wayland без X11: глобальные горячие клавиши здесь невозможны.",
            "   Назначьте клавиши в настройках клавиатуры рабочего стола на команду "
            "«quorvel-server --trigger ИМЯ», или используйте веб-интерфейс и консоль."};
  if (session.kind == SessionKind::kNone)
    return {"⚠️  Нет X-дисплея (DISPLAY не задан): глобальные горячие клавиши недоступны.",
            "Используйте веб-интерфейс или консоль."};
  return {};
}

void ReportKeys() {
  KeyReport report;
  auto session = quorvel::desktop::DetectSession();
  report.Session = sessionName(session.kind);
  report.SessionEvidence = session.evidence;
  report.SessionNotice = SessionNoticeLines();

  const auto& bindings = CurrentBindings();
  std::vector<keyboard::Chord> chords;
  for (const auto& row : bindings.Rows) {
    if (row.Combo) chords.push_back(*row.Combo);
  }
  bool probe = !session.x_display.empty();
  std::vector<keyboard::ChordProbe> probes;
  if (probe) probes = keyboard::ProbeChords(chords);

  std::vector<std::string> free, taken;
  std::string unknownWhy;
  size_t next = 0;
  for (const auto& row : bindings.Rows) {
    ChordStatus st{row.Name, "", "none"};
    if (row.Combo) {
      st.Chord = keyboard::ChordLabel(*row.Combo);
      st.State = "unknown";
      if (probe && next < probes.size()) {
        const auto& p = probes[next];
        if (p.State == keyboard::ChordState::Free) st.State = "free";
        if (p.State == keyboard::ChordState::Taken) st.State = "taken";
        if (p.State == keyboard::ChordState::Unknown && unknownWhy.empty()) unknownWhy = p.Why;
      }
      ++next;
      if (st.State == "free") free.push_back(row.Name);
      if (st.State == "taken") taken.push_back(st.Chord + " (" + row.Name + ")");
    }
    report.Chords.push_back(st);
  }
  g_report = report;
  if (!probe) return;

  std::string display = session.x_display;
  console::CleanPrint("🔎 Горячие клавиши на X-сервере " + display + ":");
  if (!free.empty()) {
    std::string names;
    for (const auto& n : free) names += (names.empty() ? "" : ", ") + n;
    console::CleanPrint(base::Sprintf("   ✅ свободны (%zu): %s", free.size(), names.c_str()));
  }
  for (const auto& t : taken)
    console::CleanPrint("   ⛔ " + t + " уже занята другой программой: нажатие дойдёт и до неё");
  if (!unknownWhy.empty()) console::CleanPrint("   ❔ не удалось проверить: " + unknownWhy);
}

const KeyReport& CurrentReport() { return g_report; }

}  // namespace hotkey
