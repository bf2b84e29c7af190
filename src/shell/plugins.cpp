/*
 * Answers the page's plugin commands: handle_plugin_call splits the command into plugin and
 * operation, and the operation either answers at once or starts a dialog, clipboard, opener or
 * network request whose callback answers later. Late answers need their own copy of the responder,
 * so such a request carries one on the heap and its cleanup frees it. Helpers report bad arguments
 * and failures by throwing, which handle_plugin_call turns into a failed answer. The fs operations
 * pass their path through scoped_path before touching the disk, and URLs pass is_allowed_url
 * before they are opened.
 */
#include "shell/plugins.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "shell/main_thread.hpp"
#include "shell/shell.hpp"
#include "shell/window_state.hpp"
#include "support/json_depth.hpp"
#include "support/text/ascii.hpp"

namespace qv::shell {
namespace {

namespace fs = std::filesystem;

// Names the folder under the user's config and cache directories that app_folders hands to the fs
// plugin; another value would put files already written there out of its reach.
constexpr const char* kAppIdentifier = "com.quorvanta.desktop";
constexpr const char* kCurrentVersion = "0.14.1";
constexpr const char* kDefaultUpdateEndpoint = "https://releases.quorvanta.app/desktop/latest.json";

// The message becomes the page's failure text as it stands. An empty one is reserved for an
// unknown fs operation, which handle_plugin_call answers as a command that was not found.
class PluginError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string str_arg(const Json& args, const char* key) {
  if (args.is_object()) {
    auto it = args.find(key);
    if (it != args.end() && it->is_string()) return it->get<std::string>();
  }
  throw PluginError(std::string("missing or invalid argument `") + key + "`");
}

std::optional<std::string> opt_str(const Json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Only a JSON true counts: a missing key, the string "true" and the number 1 all give false.
bool flag_arg(const Json& args, const char* key) {
  if (!args.is_object()) return false;
  auto it = args.find(key);
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

// ---- dialogs ----

void add_filters(GtkFileChooser* chooser, const Json& args) {
  if (!args.is_object() || !args.contains("filters") || !args["filters"].is_array()) return;
  for (const auto& f : args["filters"]) {
    if (!f.is_object()) continue;
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.value("name", std::string("Files")).c_str());
    if (f.contains("extensions") && f["extensions"].is_array()) {
      for (const auto& ext : f["extensions"]) {
        if (ext.is_string()) gtk_file_filter_add_pattern(filter, ("*." + ext.get<std::string>()).c_str());
      }
    }
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

// Heap state that a dialog carries from its opening to its response. With multiple set, even one
// chosen file is answered as an array; otherwise the answer is a plain string.
struct DialogContext {
  Responder respond;
  bool multiple = false;
};

void message_dialog(Shell& shell, const Json& args, const Responder& respond) {
  std::string message = str_arg(args, "message");
  std::string kind = opt_str(args, "kind").value_or("info");
  std::string buttons = opt_str(args, "buttons").value_or("Ok");
  GtkMessageType type = kind == "error"     ? GTK_MESSAGE_ERROR
                        : kind == "warning" ? GTK_MESSAGE_WARNING
                                            : GTK_MESSAGE_INFO;
  GtkButtonsType b = buttons == "OkCancel" ? GTK_BUTTONS_OK_CANCEL
                     : buttons == "YesNo"  ? GTK_BUTTONS_YES_NO
                                           : GTK_BUTTONS_OK;
  // The text goes in as an argument of "%s", so that a percent sign in it is not read as a format.
  GtkWidget* dialog = gtk_message_dialog_new(shell.window(), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
                                             b, "%s", message.c_str());
  if (auto title = opt_str(args, "title")) gtk_window_set_title(GTK_WINDOW(dialog), title->c_str());
  // Freed by the closure's destroy notify once the signal handler is disconnected, which happens
  // when gtk_widget_destroy tears the dialog down. The handler itself must therefore not delete
  // it.
  auto* ctx = new DialogContext{respond};
  g_signal_connect_data(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                          auto* c = static_cast<DialogContext*>(data);
                          // Closing the window without a button gives GTK_RESPONSE_DELETE_EVENT,
                          // which answers false just as Cancel and No do.
                          c->respond(true, Json(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES));
                          gtk_widget_destroy(GTK_WIDGET(d));
                        }),
                        ctx, +[](gpointer data, GClosure*) { delete static_cast<DialogContext*>(data); },
                        GConnectFlags(0));
  gtk_widget_show(dialog);
}

void file_dialog(Shell& shell, const Json& args, const Responder& respond, bool save) {
  bool directory = !save && flag_arg(args, "directory");
  GtkFileChooserAction action = save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                            : GTK_FILE_CHOOSER_ACTION_OPEN;
  std::string title = opt_str(args, "title").value_or(save ? "Save" : "Open");
  // A native chooser is no widget and no parent owns it: the reference made here keeps it alive
  // after this function returns, until the response handler drops it.
  GtkFileChooserNative* native =
      gtk_file_chooser_native_new(title.c_str(), shell.window(), action, save ? "_Save" : "_Open", "_Cancel");
  auto* chooser = GTK_FILE_CHOOSER(native);
  bool multiple = !save && flag_arg(args, "multiple");
  gtk_file_chooser_set_select_multiple(chooser, multiple);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (auto def = opt_str(args, "defaultPath")) {
    fs::path p(*def);
    // Saving splits the path: "/home/u/report.csv" opens "/home/u" with "report.csv" filled in as
    // the name, while a bare "report.csv" sets the name alone.
    if (save) {
      if (p.has_parent_path()) gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
      gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
    } else if (fs::is_directory(p)) {
      gtk_file_chooser_set_current_folder(chooser, p.c_str());
    } else {
      gtk_file_chooser_set_filename(chooser, p.c_str());
    }
  }
  add_filters(chooser, args);
  auto* ctx = new DialogContext{respond, multiple};
  g_signal_connect_data(native, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                          auto* c = static_cast<DialogContext*>(data);
                          auto* ch = GTK_FILE_CHOOSER(d);
                          Json answer;  // null when cancelled
                          if (response == GTK_RESPONSE_ACCEPT) {
                            // The list and the strings in it belong to the caller: the text is
                            // copied into the answer, then both are freed.
                            GSList* names = gtk_file_chooser_get_filenames(ch);
                            Json list = Json::array();
                            for (GSList* n = names; n != nullptr; n = n->next) {
                              list.push_back(std::string(static_cast<char*>(n->data)));
                              g_free(n->data);
                            }
                            g_slist_free(names);
                            if (c->multiple) {
                              answer = std::move(list);
                            } else if (!list.empty()) {
                              answer = list[0];
                            }
                          }
                          c->respond(true, std::move(answer));
                          g_object_unref(d);
                        }),
                        ctx, +[](gpointer data, GClosure*) { delete static_cast<DialogContext*>(data); },
                        GConnectFlags(0));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

// ---- clipboard ----

void clipboard_read(const Responder& respond) {
  GtkClipboard* clip = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  // The request may return before the text is there, so it gets a heap copy of the responder,
  // which the callback takes into a unique_ptr and frees after its one call. A clipboard without
  // text is answered with null.
  gtk_clipboard_request_text(
      clip,
      +[](GtkClipboard*, const gchar* text, gpointer data) {
        std::unique_ptr<Responder> r(static_cast<Responder*>(data));
        (*r)(true, text != nullptr ? Json(std::string(text)) : Json());
      },
      new Responder(respond));
}

// ---- opener ----

void open_url(const Json& args, const Responder& respond) {
  std::string url = str_arg(args, "url");
  if (!is_allowed_url(url)) throw PluginError("Not allowed to open url " + url);
  g_app_info_launch_default_for_uri_async(
      url.c_str(), nullptr, nullptr,
      +[](GObject*, GAsyncResult* res, gpointer data) {
        std::unique_ptr<Responder> r(static_cast<Responder*>(data));
        GError* error = nullptr;
        if (g_app_info_launch_default_for_uri_finish(res, &error)) {
          (*r)(true, Json());
        } else {
          (*r)(false, Json(std::string("Failed to open url: ") + (error ? error->message : "unknown error")));
          if (error) g_error_free(error);
        }
      },
      new Responder(respond));
}

// ---- fs ----

fs::path scoped(Shell& shell, const Json& args) {
  std::string raw = str_arg(args, "path");
  // Gives back the resolved path, not the page's text, so that the operation works on the very
  // path that was compared with the roots.
  auto p = scoped_path(raw, app_folders(shell.data_dir()));
  if (!p) throw PluginError("forbidden path: " + raw);
  return *p;
}

Json fs_call(Shell& shell, std::string_view op, const Json& args) {
  std::error_code ec;
  if (op == "exists") return fs::exists(scoped(shell, args), ec);
  if (op == "read_text_file") {
    fs::path p = scoped(shell, args);
    std::ifstream in(p, std::ios::binary);
    if (!in) throw PluginError("failed to open file at path: " + p.string());
    std::stringstream ss;
    // An empty file copies no characters and sets failbit on ss, but str() still gives the empty
    // string, which is the right answer.
    ss << in.rdbuf();
    return ss.str();
  }
  if (op == "write_text_file") {
    fs::path p = scoped(shell, args);
    // Read before the file is opened: opening with trunc empties it, so a call without contents
    // must fail while the old text is still there.
    std::string contents = str_arg(args, "contents");
    std::ofstream out(p, std::ios::binary | (flag_arg(args, "append") ? std::ios::app : std::ios::trunc));
    // flush is part of the test because buffered text may be written out only there, and a full
    // disk would otherwise go unreported.
    if (!out || !(out << contents) || !out.flush()) throw PluginError("failed to write file at path: " + p.string());
    return nullptr;
  }
  if (op == "read_dir") {
    fs::path p = scoped(shell, args);
    Json list = Json::array();
    for (const auto& e : fs::directory_iterator(p, ec)) {
      list.push_back(Json{{"name", e.path().filename().string()},
                          {"isDirectory", e.is_directory(ec)},
                          {"isFile", e.is_regular_file(ec)},
                          {"isSymlink", e.is_symlink(ec)}});
    }
    if (ec) throw PluginError("failed to read directory: " + ec.message());
    return list;
  }
  if (op == "mkdir") {
    fs::path p = scoped(shell, args);
    // Without recursive the parent must already exist. A directory that is already there is no
    // error in either case.
    if (flag_arg(args, "recursive")) {
      fs::create_directories(p, ec);
    } else {
      fs::create_directory(p, ec);
    }
    if (ec) throw PluginError("failed to create directory: " + ec.message());
    return nullptr;
  }
  if (op == "remove") {
    fs::path p = scoped(shell, args);
    // scoped_path accepts a root itself, for instance "." for the first one, so the roots are
    // singled out here before anything is deleted.
    for (const auto& root : app_folders(shell.data_dir())) {
      if (fs::weakly_canonical(root, ec) == p) throw PluginError("refusing to remove an application folder");
    }
    if (flag_arg(args, "recursive")) {
      fs::remove_all(p, ec);
    } else {
      fs::remove(p, ec);
    }
    // A path that does not exist sets no error, so removing it twice succeeds; a directory with
    // content needs recursive.
    if (ec) throw PluginError("failed to remove: " + ec.message());
    return nullptr;
  }
  throw PluginError("");
}

// ---- updater ----

struct UpdateCheck {
  Responder respond;
  // Both references are owned by this check; the callback reads the message's status and then
  // drops them.
  SoupSession* session;
  SoupMessage* message;
};

void updater_check(const Responder& respond) {
  const char* env = std::getenv("QV_UPDATER_ENDPOINT");
  std::string endpoint = env != nullptr && *env != '\0' ? env : kDefaultUpdateEndpoint;
  SoupMessage* msg = soup_message_new("GET", endpoint.c_str());
  if (msg == nullptr) {
    respond(true, Json());  // no usable service: no update
    return;
  }
  // Both timeouts are in seconds. A server that stays silent ends in an error, which is answered
  // as no update.
  SoupSession* session = soup_session_new_with_options("timeout", 10, "idle-timeout", 10, nullptr);
  auto* ctx = new UpdateCheck{respond, session, msg};
  soup_session_send_and_read_async(
      session, msg, G_PRIORITY_DEFAULT, nullptr,
      +[](GObject*, GAsyncResult* res, gpointer data) {
        std::unique_ptr<UpdateCheck> c(static_cast<UpdateCheck*>(data));
        GError* error = nullptr;
        GBytes* body = soup_session_send_and_read_finish(c->session, res, &error);
        Json answer;  // null: no update
        // Network errors, other statuses and manifests without a version all leave answer null:
        // the page gets a successful "no update", not a failure.
        if (error != nullptr) {
          g_error_free(error);
        } else if (body != nullptr && soup_message_get_status(c->message) == SOUP_STATUS_OK) {
          gsize len = 0;
          const auto* data_ptr = static_cast<const char*>(g_bytes_get_data(body, &len));
          Json manifest = parse_json_bounded(std::string_view(data_ptr != nullptr ? data_ptr : "", len));
          if (manifest.is_object() && manifest.contains("version") && manifest["version"].is_string()) {
            std::string version = manifest["version"].get<std::string>();
            // Without this "v1.2.0" would be read as 0.2.0, since strtol gives 0 for "v1".
            if (!version.empty() && version[0] == 'v') version.erase(0, 1);
            const Json* platform = nullptr;
            if (manifest.contains("platforms") && manifest["platforms"].is_object() &&
                manifest["platforms"].contains("linux-x86_64")) {
              platform = &manifest["platforms"]["linux-x86_64"];
            }
            // Only a signed entry for this platform counts as an update.
            bool signed_entry = platform != nullptr && platform->is_object() && platform->contains("signature") &&
                                platform->contains("url");
            if (signed_entry && compare_versions(version, kCurrentVersion) > 0) {
              // With the running version at 0.14.1, "0.14.2" is answered, but "0.14.1" and
              // "0.14.1-rc1" are not. A missing date or note becomes null.
              answer = Json{{"version", version},
                            {"currentVersion", kCurrentVersion},
                            {"date", manifest.value("pub_date", Json())},
                            {"body", manifest.value("notes", Json())}};
            }
          }
        }
        if (body != nullptr) g_bytes_unref(body);
        g_object_unref(c->message);
        g_object_unref(c->session);
        c->respond(true, std::move(answer));
      },
      ctx);
}

}  // namespace

bool is_allowed_url(std::string_view url) {
  std::string text(url);
  GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (uri == nullptr) return false;
  const std::string scheme = ascii_lower(g_uri_get_scheme(uri) != nullptr ? g_uri_get_scheme(uri) : "");
  const char* host = g_uri_get_host(uri);
  bool ok = false;
  if (scheme == "http" || scheme == "https") {
    // Text before an @ is refused, since it can look like the host while the real host follows it.
    ok = host != nullptr && *host != '\0' && g_uri_get_userinfo(uri) == nullptr;
  } else if (scheme == "mailto") {
    // A mailto address has no host; its recipient is the path, which must not be empty.
    ok = *g_uri_get_path(uri) != '\0';
  }
  g_uri_unref(uri);
  // No control characters or blanks anywhere (they could smuggle arguments to the opener).
  for (unsigned char c : url) {
    // c is unsigned, so UTF-8 bytes from 0x80 up are not negative and do not fall under the first
    // test.
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return ok;
}

// Order matters: scoped_path resolves relative paths against the first entry, which is the data
// directory, or the config folder when there is none.
std::vector<fs::path> app_folders(const std::optional<fs::path>& data_dir) {
  std::vector<fs::path> out;
  if (data_dir) out.push_back(*data_dir);
  out.push_back(fs::path(g_get_user_config_dir()) / kAppIdentifier);
  out.push_back(fs::path(g_get_user_cache_dir()) / kAppIdentifier);
  return out;
}

std::optional<fs::path> scoped_path(std::string_view path, const std::vector<fs::path>& roots) {
  // C file functions stop at a NUL, so a path with one inside would be opened under a shorter name
  // than the one compared.
  if (path.empty() || roots.empty() || path.find('\0') != std::string_view::npos) return std::nullopt;
  fs::path p(path);
  if (p.is_relative()) p = roots.front() / p;
  std::error_code ec;
  // weakly_canonical resolves links in the part that exists and normalises the rest, so a file yet
  // to be created can pass. It also removes ".." before the comparison: "../x" under /a/b becomes
  // /a/x.
  fs::path canon = fs::weakly_canonical(p, ec);
  if (ec) return std::nullopt;
  for (const auto& root : roots) {
    fs::path r = fs::weakly_canonical(root, ec);
    if (ec) continue;
    // Compared by whole path elements, not by characters: with root /a/app, the path /a/app/x runs
    // through the root and matches, while /a/app2/x differs at the last root element and does not.
    auto [ri, ci] = std::mismatch(r.begin(), r.end(), canon.begin(), canon.end());
    // A trailing empty element (from "dir/") counts as the end of the root.
    if (ri == r.end() || (ri->empty() && std::next(ri) == r.end())) return canon;
  }
  return std::nullopt;
}

Json os_info() {
  struct utsname u{};
  uname(&u);
  const char* const* langs = g_get_language_names();
  std::string locale = langs != nullptr && langs[0] != nullptr ? langs[0] : "C";
  // Cut before the later tests: "de_DE.UTF-8" becomes "de_DE" and then "de-DE", and "C.UTF-8"
  // becomes "C", which is turned into "en-US".
  if (auto dot = locale.find_first_of(".@"); dot != std::string::npos) locale.erase(dot);
  std::replace(locale.begin(), locale.end(), '_', '-');
  if (locale == "C" || locale == "POSIX") locale = "en-US";
  return Json{{"platform", "linux"},      {"family", "unix"},
              {"type", "linux"},          {"arch", u.machine},
              {"version", u.release},     {"hostname", g_get_host_name()},
              {"locale", locale},         {"exeExtension", ""}};
}

// Splits each version into numbers and a pre-release text, compares the numbers from left to right
// and looks at the text only when they are equal. "0.15" gives {0, 15, 0} against {0, 14, 1} for
// "0.14.1", so the second place decides and the result is 1.
int compare_versions(std::string_view a, std::string_view b) {
  auto split = [](std::string_view v) {
    std::vector<long> nums;
    std::string_view pre;
    auto dash = v.find_first_of("-+");
    if (dash != std::string_view::npos) {
      // A + suffix is dropped, so "1.2.3+5" equals "1.2.3".
      if (v[dash] == '-') pre = v.substr(dash + 1);
      v = v.substr(0, dash);
    }
    std::size_t pos = 0;
    while (pos <= v.size()) {
      auto dot = v.find('.', pos);
      std::string part(v.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos));
      nums.push_back(std::strtol(part.c_str(), nullptr, 10));
      if (dot == std::string_view::npos) break;
      pos = dot + 1;
    }
    while (nums.size() < 3) nums.push_back(0);
    return std::make_pair(nums, std::string(pre));
  };
  auto [na, pa] = split(a);
  auto [nb, pb] = split(b);
  for (std::size_t i = 0; i < std::max(na.size(), nb.size()); ++i) {
    long x = i < na.size() ? na[i] : 0;
    long y = i < nb.size() ? nb[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  if (pa == pb) return 0;
  if (pa.empty()) return 1;
  if (pb.empty()) return -1;
  return pa < pb ? -1 : 1;
}

void handle_plugin_call(Shell& shell, const std::string& cmd, const Json& args, const Responder& respond) {
  // cmd must begin with "plugin:", which is cut off by length alone. For "plugin:fs|read_dir"
  // plugin is "fs" and op is "read_dir"; without a bar op is empty.
  std::string_view rest = std::string_view(cmd).substr(std::string_view("plugin:").size());
  auto bar = rest.find('|');
  std::string_view plugin = rest.substr(0, bar);
  std::string_view op = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);
  auto not_found = [&] { respond(false, Json("Command " + cmd + " not found")); };
  try {
    if (plugin == "window-state") {
      if (op == "save_window_state") return respond(true, Json(shell.save_window_state()));
      if (op == "restore_state") {
        shell.restore_window_state(false);
        return respond(true, Json());
      }
      if (op == "filename") return respond(true, Json(kWindowStateFile));
    } else if (plugin == "os") {
      Json info = os_info();
      if (op == "info") return respond(true, info);
      for (const char* key : {"platform", "family", "type", "arch", "version", "hostname", "locale"}) {
        if (op == key) return respond(true, info[key]);
      }
      if (op == "exe_extension") return respond(true, info["exeExtension"]);
    } else if (plugin == "process") {
      if (op == "exit" || op == "restart") {
        int code = 0;
        if (args.is_object() && args.contains("code") && args["code"].is_number_integer()) {
          code = args["code"].get<int>();
        }
        bool restart = op == "restart";
        respond(true, Json());
        // After the answer has gone out, so the page sees it before it is torn down.
        auto weak = shell.weak_from_this();
        g_timeout_add(
            10,
            +[](gpointer data) {
              std::unique_ptr<std::pair<std::weak_ptr<Shell>, std::pair<int, bool>>> d(
                  static_cast<std::pair<std::weak_ptr<Shell>, std::pair<int, bool>>*>(data));
              if (auto s = d->first.lock()) s->request_exit(d->second.first, d->second.second);
              return G_SOURCE_REMOVE;
            },
            new std::pair<std::weak_ptr<Shell>, std::pair<int, bool>>(weak, {code, restart}));
        return;
      }
    } else if (plugin == "dialog") {
      if (op == "message" || op == "ask" || op == "confirm") return message_dialog(shell, args, respond);
      if (op == "open") return file_dialog(shell, args, respond, false);
      if (op == "save") return file_dialog(shell, args, respond, true);
    } else if (plugin == "clipboard-manager") {
      if (op == "write_text") {
        std::string text = str_arg(args, "text");
        GtkClipboard* clip = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        gtk_clipboard_set_text(clip, text.c_str(), static_cast<gint>(text.size()));
        return respond(true, Json());
      }
      if (op == "read_text") return clipboard_read(respond);
    } else if (plugin == "opener") {
      if (op == "open_url") return open_url(args, respond);
    } else if (plugin == "fs") {
      return respond(true, fs_call(shell, op, args));
    } else if (plugin == "updater") {
      if (op == "check") return updater_check(respond);
      if (op == "download_and_install") {
        return respond(false, Json("updates cannot be installed by this build; download the new release instead"));
      }
    }
    // The branches above return once they have answered or started their request, so a known
    // plugin with an unknown operation also falls through to here.
    not_found();
  } catch (const PluginError& e) {
    if (std::string_view(e.what()).empty()) return not_found();
    respond(false, Json(std::string(e.what())));
  } catch (const std::exception& e) {
    respond(false, Json(std::string(e.what())));
  }
}

}  // namespace qv::shell
