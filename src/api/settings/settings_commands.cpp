/*
 * Reads and changes the application's settings, which are pairs of strings, on behalf of IPC
 * calls. Reads go directly to the settings service. Writes pass through one wrapper that tells the
 * auto-limit cache afterwards that its values may be stale, so a new command that writes must use
 * it too. A JsonReader specialisation turns a JSON object into the string map that a bulk write
 * takes.
 */
#include <map>

#include "api/commands.hpp"
#include "services/app_services.hpp"
#include "services/database/auto_limit_settings.hpp"
#include "services/settings/settings_service.hpp"
#include "support/json/json_text.hpp"

namespace qv {

template <>
struct JsonReader<std::map<std::string, std::string>> {
  static std::map<std::string, std::string> read(const Json& v) {
    if (!v.is_object()) throw_invalid_type(v, "a map");
    std::map<std::string, std::string> out;
    // One bad value refuses the whole map, and since the argument is read before write_settings is
    // called, nothing has been stored by then.
    for (const auto& [k, val] : v.items()) out[k] = read_json_string(val);
    return out;
  }
};

namespace {

// Readers that cache settings see every write, also one that failed half-way.
template <typename F>
auto write_settings(const std::shared_ptr<AppServices>& s, F&& f) {
  // The destructor does the work so that the bump follows f on both return and exception. Bumping
  // before the write would let a reader cache the old value again.
  struct Bump {
    const std::shared_ptr<AppServices>& s;
    ~Bump() {
      // The cache may be absent, in which case there is nothing to tell.
      if (s->auto_limit_cache) s->auto_limit_cache->bump();
    }
  } bump{s};
  return f(*s->settings);
}

}  // namespace

void register_settings_commands(CommandTable& t) {
  t.add("settings_list", RunMode::Task, [](CallContext& c) -> Reply {
    auto s = c.services();
    std::string out = "{";
    for (const auto& [k, v] : s->settings->list()) {
      // A size above 1 means an entry already follows the opening brace, so the first gets no
      // comma and an empty list gives {}.
      if (out.size() > 1) out += ',';
      json::append_string(out, k);
      out += ':';
      json::append_string(out, v);
    }
    out += '}';
    return JsonText{std::move(out)};
  });
  t.add("settings_get", RunMode::Task, [](CallContext& c) -> Json {
    auto s = c.services();
    auto key = c.arg<std::string>("key");
    auto setting = s->settings->get(key);
    return setting ? to_json(*setting) : Json(nullptr);
  });
  t.add("settings_set", RunMode::Task, [](CallContext& c) -> Json {
    auto s = c.services();
    auto key = c.arg<std::string>("key");
    auto value = c.arg<std::string>("value");
    return to_json(write_settings(s, [&](SettingsService& svc) { return svc.set(key, value); }));
  });
  t.add("settings_set_many", RunMode::Task, [](CallContext& c) -> Json {
    auto s = c.services();
    auto settings = c.arg<std::map<std::string, std::string>>("settings");
    write_settings(s, [&](SettingsService& svc) { svc.set_many(settings); });
    return nullptr;
  });
  t.add("settings_delete", RunMode::Task, [](CallContext& c) -> Json {
    auto s = c.services();
    auto key = c.arg<std::string>("key");
    write_settings(s, [&](SettingsService& svc) { svc.remove(key); });
    return nullptr;
  });
  t.add("settings_reset", RunMode::Task, [](CallContext& c) -> Json {
    auto s = c.services();
    Json out = Json::array();
    // write_settings returns by value and the loop keeps that result alive. The bump has already
    // happened when the first entry is converted.
    for (const auto& setting : write_settings(s, [](SettingsService& svc) { return svc.reset(); })) {
      out.push_back(to_json(setting));
    }
    return out;
  });
}

}  // namespace qv
