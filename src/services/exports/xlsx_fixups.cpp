/*
 * Collects replacements for cells of an XLSX sheet while the sheet is being written, then patches
 * them into the finished workbook. Each note is appended to a temporary file as a line of
 * reference, kind and text, so memory use does not grow with the number of notes. Applying them
 * copies the zip entry by entry into a staged file, and the first worksheet's XML passes through a
 * rewriter that walks the notes in step with the cells. That single forward pass requires the
 * notes to be in the order in which the cells appear in the sheet.
 */
#include "services/exports/xlsx_fixups.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <system_error>

#include "support/errors/errors.hpp"
#include "support/files/staged_file.hpp"

namespace qv {

namespace {

AppError xlsx_error(std::string message) { return make_app_error(ErrorCode::EXPORT_001, std::move(message)); }

constexpr std::string_view kSheet = "xl/worksheets/sheet1.xml";
constexpr std::size_t kChunk = 64 * 1024;

struct ReadFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteFree {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};
struct FileClose {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using ReadPtr = std::unique_ptr<archive, ReadFree>;
using WritePtr = std::unique_ptr<archive, WriteFree>;
using EntryPtr = std::unique_ptr<archive_entry, EntryFree>;
using FilePtr = std::unique_ptr<std::FILE, FileClose>;

std::string archive_text(archive* a) {
  const char* text = archive_error_string(a);
  // libarchive returns null when no error text is set, and a std::string cannot be built from
  // null.
  return text ? text : "archive error";
}

// Reads the notes back one at a time, in the order they were written.
class NoteReader {
 public:
  // Loads the first note at once, so the file must already be rewound to its start.
  explicit NoteReader(std::FILE* f) : f_(f) { advance(); }
  bool more() const { return more_; }
  const std::string& ref() const { return ref_; }
  char kind() const { return kind_; }
  const std::string& text() const { return text_; }
  void advance() {
    std::string line;
    int c;
    while ((c = std::fgetc(f_)) != EOF && c != '\n') line += static_cast<char>(c);
    const std::size_t tab = line.find('\t');
    // An empty text is still a note: "A1\ts\t" has its first tab at 2 and a size of 5, so 4 < 5
    // holds and the text is the empty tail at 5. The empty line read at the end of the file has no
    // tab and ends the sequence.
    more_ = tab != std::string::npos && tab + 2 < line.size();
    if (!more_) return;
    ref_ = line.substr(0, tab);
    kind_ = line[tab + 1];
    text_ = line.substr(tab + 3);
  }

 private:
  std::FILE* f_;
  bool more_ = false;
  std::string ref_;
  char kind_ = 'n';
  std::string text_;
};

// Rewrites the noted cells of the sheet's XML as it streams through. The library writes each
// cell as <c r="REF"...>...</c>, and a text never holds a raw "<", so a cell's start is found by
// its opening tag.
class SheetRewriter {
 public:
  SheetRewriter(NoteReader& notes, std::FILE* out) : notes_(notes), out_(out) {}

  // Handles as much as can be decided from the bytes so far and carries the rest into the next
  // call, so the output does not depend on where the chunks are cut.
  void feed(const char* data, std::size_t size) {
    carry_.append(data, size);
    std::size_t pos = 0;
    std::size_t keep = std::string::npos;
    while (notes_.more()) {
      const std::size_t start = carry_.find("<c r=\"", pos);
      if (start == std::string::npos) break;
      const std::size_t ref_end = carry_.find('"', start + 6);
      if (ref_end == std::string::npos) {
        keep = start;
        break;
      }
      // Not the noted cell: it is copied up to its reference's closing quote, and the search goes
      // on from there with the same note.
      if (std::string_view(carry_).substr(start + 6, ref_end - start - 6) != notes_.ref()) {
        emit(pos, ref_end - pos);
        pos = ref_end;
        continue;
      }
      const std::size_t end = carry_.find("</c>", ref_end);
      // The noted cell is cut by the chunk's end. It is held back from its opening tag, since once
      // part of it is written it can no longer be replaced.
      if (end == std::string::npos) {
        keep = start;
        break;
      }
      emit(pos, start - pos);
      std::string cell = "<c r=\"" + notes_.ref() + "\"";
      // The new cell keeps nothing of the old one but its reference; other attributes, such as a
      // style, are dropped. A number's text goes into the XML unescaped, so it must hold no
      // markup.
      cell += notes_.kind() == 's' ? " t=\"inlineStr\"><is><t></t></is></c>" : "><v>" + notes_.text() + "</v></c>";
      write(cell);
      pos = end + 4;
      notes_.advance();
    }
    if (keep == std::string::npos) {
      // Everything may go but a tag cut by the chunk's end.
      const std::size_t lt = carry_.rfind('<');
      // With a chunk ending in "<v>5</v></c><c r", the last "<" is held back so that the next
      // chunk can complete the tag. Once no note is left, nothing needs holding.
      keep = notes_.more() && lt != std::string::npos && lt >= pos ? lt : carry_.size();
    }
    emit(pos, keep - pos);
    carry_.erase(0, keep);
  }

  void finish() {
    write(carry_);
    carry_.clear();
    // A note still pending here names a cell that the sheet lacks or that came before an earlier
    // note's cell. Failing keeps an incompletely patched workbook from being committed.
    if (notes_.more()) throw xlsx_error("Failed to complete the workbook: a noted cell was not found");
  }

 private:
  void emit(std::size_t pos, std::size_t n) { write(std::string_view(carry_).substr(pos, n)); }
  void write(std::string_view text) {
    if (!text.empty() && std::fwrite(text.data(), 1, text.size(), out_) != text.size()) {
      throw xlsx_error("Write error: " + std::generic_category().message(errno));
    }
  }

  NoteReader& notes_;
  std::FILE* out_;
  std::string carry_;
};

void write_entry(archive* w, archive_entry* entry, std::FILE* data, std::int64_t size) {
  // The entry is a clone of the source's and carries the old size; the header goes out before the
  // data, so the new length must be set first.
  archive_entry_set_size(entry, size);
  if (archive_write_header(w, entry) != ARCHIVE_OK) throw xlsx_error(archive_text(w));
  std::rewind(data);
  char buffer[kChunk];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, data)) > 0) {
    if (archive_write_data(w, buffer, n) < 0) throw xlsx_error(archive_text(w));
  }
}

void rewrite(const std::filesystem::path& from, int to, std::FILE* notes) {
  ReadPtr r(archive_read_new());
  WritePtr w(archive_write_new());
  if (!r || !w) throw xlsx_error("Failed to complete the workbook");
  archive_read_support_format_zip(r.get());
  if (archive_read_open_filename(r.get(), from.c_str(), kChunk) != ARCHIVE_OK) throw xlsx_error(archive_text(r.get()));
  archive_write_set_format_zip(w.get());
  if (archive_write_open_fd(w.get(), to) != ARCHIVE_OK) throw xlsx_error(archive_text(w.get()));
  std::rewind(notes);
  // One reader serves the whole archive, so its position tells after the loop whether the sheet
  // entry used up the notes.
  NoteReader reader(notes);
  archive_entry* in = nullptr;
  int rc;
  while ((rc = archive_read_next_header(r.get(), &in)) == ARCHIVE_OK) {
    EntryPtr entry(archive_entry_clone(in));
    const bool sheet = archive_entry_pathname(in) != nullptr && archive_entry_pathname(in) == kSheet;
    // Each entry is spooled to a temporary file first, because its length after rewriting is not
    // known until its last byte has been produced.
    FilePtr data(std::tmpfile());
    if (!data) throw xlsx_error("Failed to complete the workbook: " + std::generic_category().message(errno));
    SheetRewriter rewriter(reader, data.get());
    char buffer[kChunk];
    la_ssize_t n;
    std::int64_t size = 0;
    while ((n = archive_read_data(r.get(), buffer, sizeof buffer)) > 0) {
      if (sheet) {
        rewriter.feed(buffer, static_cast<std::size_t>(n));
      } else if (std::fwrite(buffer, 1, static_cast<std::size_t>(n), data.get()) != static_cast<std::size_t>(n)) {
        throw xlsx_error("Write error: " + std::generic_category().message(errno));
      }
    }
    if (n < 0) throw xlsx_error(archive_text(r.get()));
    if (sheet) rewriter.finish();
    std::fflush(data.get());
    size = std::ftell(data.get());
    write_entry(w.get(), entry.get(), data.get(), size);
  }
  if (rc != ARCHIVE_EOF) throw xlsx_error(archive_text(r.get()));
  if (reader.more()) throw xlsx_error("Failed to complete the workbook: the sheet was not found");
  // Closing writes the zip's central directory, so a failure here means an unreadable file and
  // must surface before the caller commits it.
  if (archive_write_close(w.get()) != ARCHIVE_OK) throw xlsx_error(archive_text(w.get()));
}

}  // namespace

// Both indexes are zero-based. Letters are base 26 without a zero digit, built from the right:
// column 27 starts as n = 28, gives "B", then n = 1 gives "A", so row 0 becomes "AB1". The 64-bit
// arithmetic keeps the + 1 from wrapping.
std::string XlsxFixups::cell_name(std::uint32_t row, std::uint32_t col) {
  std::string letters;
  for (std::uint64_t n = std::uint64_t{col} + 1; n > 0; n = (n - 1) / 26) {
    letters.insert(letters.begin(), static_cast<char>('A' + (n - 1) % 26));
  }
  return letters + std::to_string(std::uint64_t{row} + 1);
}

// The temporary file is created by the first note. The text must not contain a newline, which
// would end the note early when it is read back.
void XlsxFixups::note(std::uint32_t row, std::uint32_t col, char kind, std::string_view text) {
  if (!notes_) {
    notes_.reset(std::tmpfile());
    if (!notes_) throw xlsx_error("Failed to create a temporary file: " + std::generic_category().message(errno));
  }
  const std::string line = cell_name(row, col) + '\t' + kind + '\t' + std::string(text) + '\n';
  if (std::fwrite(line.data(), 1, line.size(), notes_.get()) != line.size()) {
    throw xlsx_error("Write error: " + std::generic_category().message(errno));
  }
  ++count_;
}

void XlsxFixups::number(std::uint32_t row, std::uint32_t col, std::string_view text) { note(row, col, 'n', text); }

void XlsxFixups::empty_text(std::uint32_t row, std::uint32_t col) { note(row, col, 's', ""); }

void XlsxFixups::apply(const std::filesystem::path& workbook) {
  if (empty()) return;
  // Flushed here so that a failed write of buffered notes is reported; the later rewind returns no
  // status and clears the stream's error flag.
  if (std::fflush(notes_.get()) != 0) throw xlsx_error("Write error: " + std::generic_category().message(errno));
  // The rewritten workbook is staged beside it and takes its place once complete; a failure
  // removes only what was staged.
  try {
    StagedFile part(parent_folder(workbook.string()), "." + workbook.filename().string() + ".", ".part");
    rewrite(workbook, part.fd(), notes_.get());
    part.commit(workbook.string());
  } catch (const StagedFileError& e) {
    throw xlsx_error(std::string("Failed to complete the workbook: ") + e.what());
  }
}

}  // namespace qv
