#pragma once
// A loopback fake of the ClickHouse HTTP interface for tests: each statement is answered by the
// first rule whose text it contains (newest rules first), and every request is recorded. Helpers
// make the bodies: a status with a text, a body in chunks, and a body that never ends.
//
// Thread-safety: rules may be added and the record read from any thread while it serves.
// The library is built with these; its header must see the same.
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#ifndef CPPHTTPLIB_ZLIB_SUPPORT
#define CPPHTTPLIB_ZLIB_SUPPORT
#endif
#ifndef CPPHTTPLIB_BROTLI_SUPPORT
#define CPPHTTPLIB_BROTLI_SUPPORT
#endif
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qv::test {


struct Seen {
  std::string query;
  std::map<std::string, std::string> params;
  std::string user, key;
};

// Answers each statement with the first rule whose text it contains; records every request.
class FakeClickHouse {
 public:
  using Rule = std::function<void(const httplib::Request&, httplib::Response&)>;
  FakeClickHouse() {
    server_.Post("/", [this](const httplib::Request& req, httplib::Response& res) {
      Seen s{req.body, {}, req.get_header_value("X-ClickHouse-User"), req.get_header_value("X-ClickHouse-Key")};
      for (const auto& [k, v] : req.params) s.params[k] = v;
      Rule rule;
      {
        std::lock_guard lock(mutex_);
        seen_.push_back(s);
        for (const auto& [text, r] : rules_) {
          if (req.body.find(text) != std::string::npos) {
            rule = r;
            break;
          }
        }
      }
      if (rule) {
        rule(req, res);
      } else {
        res.set_content("1\n", "text/plain");
      }
    });
    server_.Get("/ping", [this](const httplib::Request&, httplib::Response& res) {
      pings_.fetch_add(1);
      res.set_content("Ok.\n", "text/plain");
    });
    // One request per connection, so that stopping never waits on an idle kept-alive one.
    server_.set_keep_alive_max_count(1);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeClickHouse() {
    server_.stop();
    thread_.join();
  }
  void on(const std::string& text, Rule rule) {
    std::lock_guard lock(mutex_);
    rules_.insert(rules_.begin(), {text, std::move(rule)});
  }
  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::optional<Seen> last_with(const std::string& text) {
    auto all = seen();
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      if (it->query.find(text) != std::string::npos) return *it;
    }
    return std::nullopt;
  }
  int port() const { return port_; }
  // How many health checks (GET /ping) arrived.
  int pings() const { return pings_.load(); }
  std::string url(const std::string& userinfo = "u:p%40ss@") const {
    return "http://" + userinfo + "127.0.0.1:" + std::to_string(port_) + "/?database=d%20b";
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::pair<std::string, Rule>> rules_;
  std::vector<Seen> seen_;
  std::atomic<int> pings_{0};
};

// A body sent in the given pieces, each its own chunk; `cut`: the transfer then ends without its
// last chunk.
inline FakeClickHouse::Rule chunked(std::vector<std::string> pieces, std::string encoding = "", bool cut = false) {
  return [pieces, encoding, cut](const httplib::Request&, httplib::Response& res) {
    if (!encoding.empty()) res.set_header("Content-Encoding", encoding);
    auto shared = std::make_shared<std::vector<std::string>>(pieces);
    auto next = std::make_shared<std::size_t>(0);
    res.set_chunked_content_provider("text/plain", [shared, next, cut](size_t, httplib::DataSink& sink) {
      if (*next < shared->size()) {
        const std::string& piece = (*shared)[(*next)++];
        sink.write(piece.data(), piece.size());
        return true;
      }
      if (cut) return false;
      sink.done();
      return true;
    });
  };
}

// A body that starts with `head` and then repeats `piece` until the client goes away, with a pause
// between pieces.
inline FakeClickHouse::Rule endless(std::string head, std::string piece, int status_code = 200,
                             std::chrono::milliseconds pause = std::chrono::milliseconds(0)) {
  return [head, piece, status_code, pause](const httplib::Request&, httplib::Response& res) {
    res.status = status_code;
    auto started = std::make_shared<bool>(false);
    res.set_chunked_content_provider("text/plain", [=](size_t, httplib::DataSink& sink) {
      if (!*started) {
        *started = true;
        return sink.write(head.data(), head.size());
      }
      if (pause.count() > 0) std::this_thread::sleep_for(pause);
      return sink.write(piece.data(), piece.size());
    });
  };
}

inline FakeClickHouse::Rule status(int code, std::string body) {
  return [code, body](const httplib::Request&, httplib::Response& res) {
    res.status = code;
    res.set_content(body, "text/plain");
  };
}

// ---- answers as a given release writes them ----

// The releases whose answers differ where an error meets the body: 18.16 appends its text after
// the rows; 24.3 also names the code in a header before the body and writes the error inside the
// JSON and XML formats; 25.1 marks the text off with "__exception__" and cuts the transfer off;
// 25.11 frames it with the answer's X-ClickHouse-Exception-Tag and cuts the transfer off.
enum class Release { V18_16, V24_3, V25_1, V25_11 };

inline std::string release_version(Release r) {
  switch (r) {
    case Release::V18_16: return "18.16.1";
    case Release::V24_3: return "24.3.1.1";
    case Release::V25_1: return "25.1.6.34";
    case Release::V25_11: return "25.11.1.1";
  }
  return "";
}

// A server error as the release words it: 18.16 "Code: N, e.displayText() = DB::Exception: ...,
// e.what() = DB::Exception", later ones "Code: N. DB::Exception: ... (NAME) (version V)".
inline std::string release_error(Release r, int code, const std::string& name, const std::string& message) {
  if (r == Release::V18_16) {
    return "Code: " + std::to_string(code) + ", e.displayText() = DB::Exception: " + message +
           ", e.what() = DB::Exception";
  }
  return "Code: " + std::to_string(code) + ". DB::Exception: " + message + " (" + name + ") (version " +
         release_version(r) + ")";
}

// One String column "x" of the values as the format writes it: what comes before the first row,
// each row with what joins it to the one before, and what ends a whole answer.
struct FormattedRows {
  std::string head;
  std::vector<std::string> rows;
  std::string tail;
  std::string body() const {
    std::string out = head;
    for (const std::string& r : rows) out += r;
    return out + tail;
  }
};

inline std::string tsv_escaped(const std::string& v) {
  std::string out;
  for (char c : v) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\'': out += "\\'"; break;
      default: out += c;
    }
  }
  return out;
}

inline std::string json_quoted(const std::string& v) {
  std::string out = "\"";
  for (char c : v) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

inline std::string xml_escaped(const std::string& v) {
  std::string out;
  for (char c : v) {
    if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else if (c == '&') out += "&amp;";
    else out += c;
  }
  return out;
}

inline FormattedRows format_rows(const std::string& format, const std::vector<std::string>& values) {
  FormattedRows f;
  const std::string n = std::to_string(values.size());
  auto each = [&](auto row) {
    for (std::size_t i = 0; i < values.size(); ++i) f.rows.push_back(row(values[i], i));
  };
  if (format == "JSON" || format == "JSONCompact") {
    const bool objects = format == "JSON";
    f.head = "{\n\t\"meta\":\n\t[\n\t\t{\n\t\t\t\"name\": \"x\",\n\t\t\t\"type\": \"String\"\n\t\t}\n\t],\n\n\t\"data\":\n\t[\n";
    each([&](const std::string& v, std::size_t i) {
      return std::string(i == 0 ? "" : ",\n") + (objects ? "\t\t{\n\t\t\t\"x\": " + json_quoted(v) + "\n\t\t}"
                                                          : "\t\t[" + json_quoted(v) + "]");
    });
    f.tail = "\n\t],\n\n\t\"rows\": " + n +
             ",\n\n\t\"statistics\":\n\t{\n\t\t\"elapsed\": 0.0001,\n\t\t\"rows_read\": " + n +
             ",\n\t\t\"bytes_read\": 16\n\t}\n}\n";
  } else if (format == "JSONEachRow") {
    each([&](const std::string& v, std::size_t) { return "{\"x\":" + json_quoted(v) + "}\n"; });
  } else if (format == "XML") {
    f.head = "<?xml version='1.0' encoding='UTF-8' ?>\n<result>\n\t<meta>\n\t\t<columns>\n\t\t\t<column>\n"
             "\t\t\t\t<name>x</name>\n\t\t\t\t<type>String</type>\n\t\t\t</column>\n\t\t</columns>\n\t</meta>\n"
             "\t<data>\n";
    each([&](const std::string& v, std::size_t) {
      return "\t\t<row>\n\t\t\t<x>" + xml_escaped(v) + "</x>\n\t\t</row>\n";
    });
    f.tail = "\t</data>\n\t<rows>" + n + "</rows>\n</result>\n";
  } else if (format == "Values") {
    each([&](const std::string& v, std::size_t i) { return std::string(i == 0 ? "" : ",") + "('" + tsv_escaped(v) + "')"; });
  } else if (format == "CSV" || format == "CSVWithNames") {
    if (format == "CSVWithNames") f.head = "\"x\"\n";
    each([&](const std::string& v, std::size_t) {
      std::string q = "\"";
      for (char c : v) q += c == '"' ? std::string("\"\"") : std::string(1, c);
      return q + "\"\n";
    });
  } else if (format == "TSKV") {
    each([&](const std::string& v, std::size_t) { return "x=" + tsv_escaped(v) + "\n"; });
  } else if (format == "PrettyCompact") {
    f.head = "\xE2\x94\x8C\xE2\x94\x80x\xE2\x94\x80\xE2\x94\x90\n";
    each([&](const std::string& v, std::size_t) { return "\xE2\x94\x82 " + v + " \xE2\x94\x82\n"; });
    f.tail = "\xE2\x94\x94\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x98\n";
  } else if (format == "Vertical") {
    each([&](const std::string& v, std::size_t i) {
      return std::string(i == 0 ? "" : "\n") + "Row " + std::to_string(i + 1) + ":\n\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\nx: " + v + "\n";
    });
  } else if (format == "TSVRaw") {
    // Rows of several fields, as given with their tabs.
    each([&](const std::string& v, std::size_t) { return v + "\n"; });
  } else {
    // The TabSeparated kin.
    if (format.find("WithNames") != std::string::npos) f.head = "x\n";
    if (format.find("AndTypes") != std::string::npos) f.head += "String\n";
    each([&](const std::string& v, std::size_t) { return tsv_escaped(v) + "\n"; });
  }
  return f;
}

// Rows of several String columns as the TabSeparated kin (the program's own read included) and
// Vertical write them; any other format holds the first column alone.
inline FormattedRows format_table(const std::string& format, const std::vector<std::string>& names,
                                  const std::vector<std::vector<std::string>>& rows) {
  const bool tsv = format == "TSV" || format.rfind("TabSeparated", 0) == 0 || format.rfind("TSVWith", 0) == 0;
  if (!tsv && format != "Vertical") {
    std::vector<std::string> first;
    for (const auto& row : rows) first.push_back(row.at(0));
    return format_rows(format, first);
  }
  FormattedRows f;
  if (format == "Vertical") {
    std::size_t widest = 0;
    for (const std::string& n : names) widest = std::max(widest, n.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      std::string row = std::string(i == 0 ? "" : "\n") + "Row " + std::to_string(i + 1) + ":\n";
      for (std::size_t k = 0; k < std::to_string(i + 1).size() + 5; ++k) row += "\xE2\x94\x80";
      row += "\n";
      for (std::size_t c = 0; c < names.size(); ++c) {
        row += names[c] + ":" + std::string(widest - names[c].size() + 1, ' ') + rows[i][c] + "\n";
      }
      f.rows.push_back(row);
    }
    return f;
  }
  auto line = [](const std::vector<std::string>& fields, bool escape) {
    std::string out;
    for (std::size_t c = 0; c < fields.size(); ++c) out += (c == 0 ? "" : "\t") + (escape ? tsv_escaped(fields[c]) : fields[c]);
    return out + "\n";
  };
  if (format.find("WithNames") != std::string::npos) f.head = line(names, true);
  if (format.find("AndTypes") != std::string::npos) f.head += line(std::vector<std::string>(names.size(), "String"), false);
  for (const auto& row : rows) f.rows.push_back(line(row, true));
  return f;
}

// Texts of a log table that open and close like the server's error text on separate rows (one
// opening it, a later one ending in "(version ...)" or ", e.what() = ..."), in the words of 18.16
// and of later releases: every release answers them as rows.
inline std::vector<std::vector<std::string>> log_like_texts() {
  return {{"Code: 241. DB::Exception: Memory limit (for query) exceeded", "retried", "ok",
           "server upgraded (version 18.16.1)"},
          {"Code: 241, e.displayText() = DB::Exception: Memory limit (for query) exceeded", "retried",
           "gave up, e.what() = DB::Exception"},
          {"Code: 60. DB::Exception: Table default.t does not exist. (UNKNOWN_TABLE)", "seen on 24.3",
           "Code: 60. DB::Exception: again", "fixed (version 24.3.1.1)"}};
}

// Where the statement fails: not at all, before the body, or once its rows went out.
enum class Failure { None, BeforeBody, AfterRows };

inline FakeClickHouse::Rule answer_formatted(Release r, std::string format, FormattedRows f, std::size_t count,
                                             Failure failure, std::string error);

// The answer the release gives to a statement of `format` whose rows are `values`, failing with
// `error` (the release's own text) where asked. A failure after the rows on 25.1 and later cuts
// the transfer off (no last chunk); every 25.11 answer names its exception tag.
inline FakeClickHouse::Rule answer_as(Release r, std::string format, std::vector<std::string> values,
                                      Failure failure = Failure::None, std::string error = "") {
  return answer_formatted(r, format, format_rows(format, values), values.size(), failure, error);
}

// The same of rows of several String columns (format_table).
inline FakeClickHouse::Rule table_as(Release r, std::string format, std::vector<std::string> names,
                                     std::vector<std::vector<std::string>> rows, Failure failure = Failure::None,
                                     std::string error = "") {
  return answer_formatted(r, format, format_table(format, names, rows), rows.size(), failure, error);
}

// A statement that failed once its head went out with status 200 and X-ClickHouse-Exception-Code:
// the body is the release's error text alone, before any row (on 25.11 inside its tag's block).
inline FakeClickHouse::Rule head_framed_error(Release r, std::string error) {
  return [=](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-ClickHouse-Exception-Code", error.substr(6, error.find_first_of(".,") - 6));
    std::string body = error + "\n";
    if (r == Release::V25_11) {
      res.set_header("X-ClickHouse-Exception-Tag", "QV24681357");
      body = "__exception__QV24681357\n" + body + std::to_string(body.size()) + " QV24681357__exception__\n";
    } else if (r == Release::V25_1) {
      body = "__exception__\n" + body;
    }
    res.set_content(body, "text/plain; charset=UTF-8");
  };
}

inline FakeClickHouse::Rule answer_formatted(Release r, std::string format, FormattedRows f, std::size_t count,
                                             Failure failure, std::string error) {
  return [=](const httplib::Request& req, httplib::Response& res) {
    static std::atomic<unsigned> answers{0};
    std::string tag;
    if (r == Release::V25_11) {
      const unsigned n = answers.fetch_add(1) * 2654435761u + 12345u;
      tag = "QV" + std::to_string(10000000 + n % 90000000);
      res.set_header("X-ClickHouse-Exception-Tag", tag);
    }
    if (failure == Failure::BeforeBody) {
      res.status = 404;
      if (r != Release::V18_16) res.set_header("X-ClickHouse-Exception-Code", "60");
      res.set_content(error + "\n", "text/plain; charset=UTF-8");
      return;
    }
    std::vector<std::string> pieces{f.head};
    bool cut = false;
    if (failure == Failure::None) {
      for (const std::string& row : f.rows) pieces.push_back(row);
      pieces.push_back(f.tail);
    } else {
      std::string rows;
      for (const std::string& row : f.rows) rows += row;
      const bool json = format == "JSON" || format == "JSONCompact";
      const bool in_band = r != Release::V18_16 && r != Release::V25_11 &&
                           req.get_param_value("http_write_exception_in_output_format") != "0" &&
                           (json || format == "JSONEachRow" || format == "XML");
      const std::string n = std::to_string(count);
      if (in_band && json) {
        rows += "\n\t],\n\n\t\"rows\": " + n + ",\n\n\t\"exception\": " + json_quoted(error) + "\n}\n";
      } else if (in_band && format == "XML") {
        rows += "\t</data>\n\t<rows>" + n + "</rows>\n\t<exception>" + xml_escaped(error) + "</exception>\n</result>\n";
      } else if (in_band) {
        rows += "{\"exception\": " + json_quoted(error) + "}\n";
      } else if (r == Release::V25_11) {
        if (!rows.empty() && rows.back() != '\n') rows += "\n";
        rows += "__exception__" + tag + "\n" + error + "\n" + std::to_string(error.size() + 1) + " " + tag +
                "__exception__\n";
        cut = true;
      } else if (r == Release::V25_1) {
        if (!rows.empty() && rows.back() != '\n') rows += "\n";
        rows += "__exception__\n" + error + "\n";
        cut = true;
      } else {
        // A Pretty block is written whole; the other formats stop after the last whole row
        // (the JSON documents and Values with the text glued to it).
        if (format == "PrettyCompact") rows += f.tail;
        rows += error + "\n";
      }
      pieces.push_back(rows);
    }
    auto shared = std::make_shared<std::vector<std::string>>(std::move(pieces));
    auto next = std::make_shared<std::size_t>(0);
    res.set_chunked_content_provider("text/plain; charset=UTF-8", [shared, next, cut](size_t, httplib::DataSink& sink) {
      while (*next < shared->size()) {
        const std::string& piece = (*shared)[(*next)++];
        if (!piece.empty()) {
          sink.write(piece.data(), piece.size());
          return true;
        }
      }
      // A cut transfer ends without its last chunk.
      if (cut) return false;
      sink.done();
      return true;
    });
  };
}

}  // namespace qv::test
