// One JSON object of many members (40,000 and 300,000, a 3.5 MB file at the larger), read as an
// import preview, as one import item, by the JSON entry point and as a stored assistant tool
// result (the blocks of a message that a conversation's listing reads): seconds for each. Python's
// json.load reads the 40,000-member file in about 0.014 s on the same machine; the goal is a few
// seconds at most for 300,000 members (reading time linear in the members).
//
// usage: json_wide_object_bench [MEMBERS...]   (default 40000 300000)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "services/assistant/assistant_messages.hpp"
#include "services/imports/import_preview.hpp"
#include "services/imports/import_values.hpp"
#include "support/json/json_input.hpp"

namespace {

using Clock = std::chrono::steady_clock;

template <typename F>
double seconds(F&& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<long> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::max(1L, std::atol(argv[i])));
  if (sizes.empty()) sizes = {40000, 300000};
  qv::bench::ScratchDir dir("qv-bench-wide-json");
  for (long members : sizes) {
    std::string text = "{";
    for (long i = 0; i < members; ++i) text += (i ? ",\"member_" : "\"member_") + std::to_string(i) + "\":" + std::to_string(i);
    text += "}";
    const auto path = dir.path() / ("wide_" + std::to_string(members) + ".json");
    std::ofstream(path, std::ios::binary) << text;
    std::size_t columns = 0, item = 0, parsed = 0;
    const double preview = seconds([&] {
      columns = qv::preview_import_file(path.string(), qv::ImportFormat::Json, 10, {})["columns"].size();
    });
    const double import_item = seconds([&] { item = qv::parse_json_import(text).root.size(); });
    const double entry = seconds([&] { parsed = qv::parse_json_checked(text).size(); });
    const std::string blocks = R"([{"kind":"tool_result","tool_result":{"tool_use_id":"t","content":{"kind":"json","json":)" +
                               text + R"(},"is_error":false}}])";
    std::size_t stored = 0;
    const double stored_result = seconds(
        [&] { stored = qv::assistant::read_content_blocks(blocks).at(0).tool_result.content.json.size(); });
    const bool whole =
        columns == static_cast<std::size_t>(members) && item == columns && parsed == columns && stored == columns;
    std::printf("%ld members (%.1f MB): preview %.3f s, import item %.3f s, entry point %.3f s, stored tool result %.3f s%s\n",
                members, static_cast<double>(text.size()) / 1e6, preview, import_item, entry, stored_result,
                whole ? "" : " (members lost!)");
    if (!whole) return 1;
  }
  return 0;
}
