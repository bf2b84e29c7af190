#pragma once
// Cells the XLSX library cannot write as stored: it prints numbers with 16 significant digits
// (the largest double then reads back as infinity) and writes no cell for an empty text. The
// writer puts a number cell in their place and notes the cell here; once the workbook is saved,
// apply() rewrites those cells of its sheet. The notes go to a temporary file, in cell order, so
// memory does not grow with the sheet. Used by one writer on one thread.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace qv {

class XlsxFixups {
 public:
  // The number cell at row, column (from 0) holds `text` (a number in XML form).
  void number(std::uint32_t row, std::uint32_t col, std::string_view text);
  // The number cell at row, column is an empty text.
  void empty_text(std::uint32_t row, std::uint32_t col);
  bool empty() const { return count_ == 0; }
  // Rewrites the noted cells of the first sheet of the saved workbook. Throws AppError (EXPORT_001).
  void apply(const std::filesystem::path& workbook);

  // "A1" for row 0, column 0.
  static std::string cell_name(std::uint32_t row, std::uint32_t col);

 private:
  void note(std::uint32_t row, std::uint32_t col, char kind, std::string_view text);

  struct FileClose {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  std::unique_ptr<std::FILE, FileClose> notes_;
  std::uint64_t count_ = 0;
};

}  // namespace qv
