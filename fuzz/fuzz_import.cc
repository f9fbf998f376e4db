// Fuzzes formimport's reading of its file: JSON Lines and CSV (the first
// byte chooses), each document checked against the example form. A refusal
// is a Failure; what is accepted must be storable: no line end or zero byte
// in a stored value, no value wider than its field.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/failure.h"
#include "form/form.h"
#include "form/profile.h"
#include "fuzz/fuzz_support.h"
#include "tools/formimport/import_reader.h"
#include "document/exchange.h"

namespace {

using formstore::fuzz::check;

// Built on the first call and shared by all later inputs. An exception while parsing aborts inside
// fixed(), so a broken example cannot pass for a refused input.
const formstore::Form& example_form() {
  static const formstore::Form form = formstore::fuzz::fixed([] {
    formstore::Form f = formstore::parse_form(
        formstore::fuzz::read_file(formstore::fuzz::example_file("invoice")), formstore::kFormputProfile);
    f.header_mask = formstore::fuzz::read_file(formstore::fuzz::example_file("invoice.0"));
    f.detail_mask = formstore::fuzz::read_file(formstore::fuzz::example_file("invoice.1"));
    return f;
  });
  return form;
}

void check_storable(const std::string& value, const formstore::FieldDesc& desc) {
  if (!formstore::is_stored(desc.type)) return;
  check(value.find('\n') == std::string::npos, "a stored value holds a line end");
  check(value.find('\0') == std::string::npos, "a stored value holds a zero byte");
  // The width is measured without padding, so only the remaining text has to fit in len.
  check(formstore::without_padding(value).size() <= static_cast<size_t>(desc.len), "a value wider than its field");
}

void fuzz_import(std::string_view data) {
  if (data.empty()) return;
  const formstore::Form& form = example_form();
  // Bit 0 picks the format and bit 1 the encoding, so a readable digit can lead a seed: '0' is
  // JSON Lines in Latin-1, '1' CSV in Latin-1, '2' JSON Lines in UTF-8 and '3' CSV in UTF-8.
  const auto format = (data[0] & 1) ? formstore::ExchangeFormat::kCsv : formstore::ExchangeFormat::kJsonl;
  const auto encoding = (data[0] & 2) ? formstore::Encoding::kUtf8 : formstore::Encoding::kLatin1;
  data.remove_prefix(1);
  int fd = memfd_create("import", 0);
  check(fd >= 0, "memfd_create failed");
  check(data.empty() || write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size()), "short write");
  // The write left the offset at the end; reading on from there would find no data.
  lseek(fd, 0, SEEK_SET);
  try {
    formstore::InputBytes input(fd, "input");
    auto reader = formstore::make_reader(format, input, form);
    formstore::ImportDocument document;
    formstore::NewValues values;
    // Documents are checked as they come, so those ahead of a refused one are covered too.
    while (reader->next(document)) {
      formstore::to_new_values(form, document, encoding, values);
      for (int i = 0; i < form.nhead; ++i) check_storable(values.head[static_cast<size_t>(i)], form.head_fields[i]);
      for (int q = 0; q < form.nlines; ++q)
        for (int j = 0; j < form.nfields; ++j) check_storable(values.line(q, j), form.line_field(q, j));
    }
  } catch (const formstore::Failure& f) {
    // The status matters here: a Failure with another status aborts like a broken invariant.
    check(f.status == 65, "a refusal other than 65");
  }
  // Reached after a refusal as well as after a full read; reader and input are already destroyed
  // by then.
  close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_import(formstore::fuzz::as_view(data, size));
  return 0;
}
