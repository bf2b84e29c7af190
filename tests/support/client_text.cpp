/*
 * Runs a client program through a shell, cuts its output into cells and compares those with JSON
 * cells. Strings go from command_output through split_rows to cell_matches, which picks its
 * comparison by the cell's JSON type. Nothing is trimmed or unquoted on the way, so the separators
 * and the null text must be exactly those the client prints.
 */
#include "support/client_text.hpp"

#include <cstdio>
#include <cstdlib>

namespace qv::test {

std::string command_output(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

std::vector<std::vector<std::string>> split_rows(std::string_view text, char field, char row) {
  if (!text.empty() && text.back() == row) text.remove_suffix(1);
  std::vector<std::vector<std::string>> rows;
  if (text.empty()) return rows;
  std::size_t start = 0;
  // The <= keeps an empty last row: "a\n\n" loses one separator, then gives the rows "a" and "".
  while (start <= text.size()) {
    std::size_t end = text.find(row, start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    std::vector<std::string> fields;
    std::size_t f = 0;
    while (true) {
      const std::size_t sep = line.find(field, f);
      fields.emplace_back(line.substr(f, sep == std::string_view::npos ? std::string_view::npos : sep - f));
      if (sep == std::string_view::npos) break;
      f = sep + 1;
    }
    rows.push_back(std::move(fields));
    start = end + 1;
  }
  return rows;
}

bool cell_matches(const Json& cell, const std::string& printed, std::string_view null_text) {
  if (cell.is_null()) return printed == null_text;
  if (cell.is_boolean()) return printed == (cell.get<bool>() ? "1" : "0");
  if (cell.is_number_integer()) return cell.dump() == printed;
  if (cell.is_number_float()) {
    char* end = nullptr;
    const double v = std::strtod(printed.c_str(), &end);
    // strtod stops at the first character it cannot read, so "1.5x" fails on `end` although 1.5
    // was parsed.
    return !printed.empty() && end == printed.c_str() + printed.size() && v == cell.get<double>();
  }
  if (cell.is_string()) return cell.get<std::string>() == printed;
  return false;
}

}  // namespace qv::test
