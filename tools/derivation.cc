/*
 * Derives the fields of a document in two passes, first the lookups in reference tables and then
 * the computed formulas, for the header and for each line. Both passes write to the same fields,
 * so a formula works on what the lookup has just stored. The two report functions print a message
 * for the terminal and a reason on standard error, and rely on errno still being that of the
 * failed call.
 */
#include "tools/derivation.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/failure.h"

#include "form/formula.h"
#include "form/reftable.h"

namespace formstore {

struct Derivation::Impl {
  Impl(const Form& form, const Profile& profile)
      : update_tool(profile.update_tool), tables(form), computed(form, read_formulas(form.name)) {}
  bool update_tool;
  RefTables tables;
  Computed computed;
  std::string expansion;  // expression buffer of the computed passes
};

Derivation::Derivation(const Form& form, const Profile& profile) : impl_(new Impl(form, profile)) {}
Derivation::~Derivation() { delete impl_; }

std::optional<TableFailure> Derivation::load_key_lists() { return impl_->tables.load_key_lists(); }

std::optional<TableFailure> Derivation::check_tables() const { return impl_->tables.check_tables(); }

bool Derivation::empty() const { return impl_->tables.empty() && impl_->computed.empty(); }

void Derivation::header(std::span<std::string> head) {
  // The profile decides which header lookup runs; the computed pass after it is the same for both
  // kinds of tool.
  if (impl_->update_tool)
    impl_->tables.header_pass_update(head);
  else
    impl_->tables.header_pass_list(head);
  impl_->computed.header_pass(head, impl_->expansion);
}

void Derivation::lines_ahead(const Document& document) {
  impl_->tables.prefetch_lines(document.ptr, document.doc);
}

void Derivation::line(int q, std::span<const std::string> head, std::span<std::string> line) {
  impl_->tables.line_pass(q, line);
  impl_->computed.line_pass(q, head, line, impl_->expansion);
}

int report_table_failure(const char* tool, const TableFailure& failure) {
  // Saved first, since printing, flushing and sleeping may all change errno before strerror()
  // needs it.
  const int e = errno;
  if (failure.header) {
    std::printf("rddbr : Cannot open =%s= %d\r\n", failure.name.c_str(), failure.table);
    std::fflush(stdout);
    sleep(1);
  } else {
    std::printf("rddbr : Cannot open %s\r\n", failure.name.c_str());
    std::fflush(stdout);
  }
  std::fprintf(stderr, "%s: cannot open the reference table %s (table %d): %s\n", tool, failure.name.c_str(),
               failure.table, std::strerror(e));
  return 1;
}

int report_no_permission(const char* tool) {
  // Taken before the output and the sleep below can overwrite it.
  const int e = errno;
  std::printf("No permission ... \r\n");
  std::fflush(stdout);
  sleep(1);
  std::fprintf(stderr, "%s: cannot open INFO for reading and writing: %s\n", tool, std::strerror(e));
  return kExitNoPermission;
}

}  // namespace formstore
