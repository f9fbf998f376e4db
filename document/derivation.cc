/*
 * Fills the fields a document does not store: reference table lookups run first and formulas
 * second, on the header and then on each present line. derive() refreshes an edited document in
 * place, while document_of() builds a new one from plain values; both drive the passes through
 * DerivationPasses, header before lines, because the line passes are given the header as it then
 * stands. Tables, formulas and a work buffer sit in one Impl that the Derivation owns and deletes.
 */
#include "document/derivation.h"

#include "base/text.h"
#include "form/formula.h"
#include "store/records.h"

namespace formstore {

struct Derivation::Impl {
  Impl(const Form& form, const Profile& profile)
      : update_tool(profile.update_tool), tables(form), computed(form, read_formulas(form.name)) {}
  bool update_tool;
  RefTables tables;
  Computed computed;
  // Reused by the header and line passes, so one Derivation must not run passes on two threads at
  // once.
  std::string expansion;  // expression buffer of the computed passes
};

Derivation::Derivation(const Form& form, const Profile& profile) : impl_(new Impl(form, profile)) {}
Derivation::~Derivation() { delete impl_; }

std::optional<LoadFailure> Derivation::load_key_lists() { return impl_->tables.load_key_lists(); }

std::optional<LoadFailure> Derivation::check_tables() const { return impl_->tables.check_tables(); }

bool Derivation::empty() const { return impl_->tables.empty() && impl_->computed.empty(); }

RefTables& Derivation::tables() { return impl_->tables; }

void Derivation::header(std::span<std::string> head) {
  if (impl_->update_tool)
    impl_->tables.header_pass_update(head);
  else
    impl_->tables.header_pass_list(head);
  // Comes after the lookup, so formulas work on the values it left in `head`.
  impl_->computed.header_pass(head, impl_->expansion);
}

void Derivation::lines_ahead(const Document& document) {
  impl_->tables.prefetch_lines(document.ptr, document.doc);
}

void Derivation::line(int q, std::span<const std::string> head, std::span<std::string> line) {
  impl_->tables.line_pass(q, line);
  impl_->computed.line_pass(q, head, line, impl_->expansion);
}

namespace {

std::span<std::string> line_slots(Document& d, int q) {
  return std::span<std::string>(d.doc).subspan(static_cast<size_t>(q) * static_cast<size_t>(d.nfields),
                                               static_cast<size_t>(d.nfields));
}

}  // namespace

void derive(const Form& form, Document& document, DerivationPasses* passes) {
  // Values of an earlier derivation must not survive, so these slots are emptied even when no
  // passes follow.
  for (int i = 0; i < form.nhead; ++i)
    if (!is_stored(form.head_fields[static_cast<size_t>(i)].type)) document.head[static_cast<size_t>(i)].clear();
  for (int q = 0; q < form.nlines; ++q)
    for (int j = 0; j < form.nfields; ++j)
      if (!is_stored(form.line_field(q, j).type)) document.line(q, j).clear();
  if (passes == nullptr) return;
  passes->header(document.head);
  // A newly filled line has no record yet, so its ptr is negative. It is marked present in this
  // copy only, which leaves the document's own record numbers as they were.
  std::vector<long> present(document.ptr);
  for (int q = 0; q < form.nlines; ++q)
    if (present[static_cast<size_t>(q)] < 0 && form.nfields > 0 && line_kept(document.line(q, 0)))
      present[static_cast<size_t>(q)] = 0;
  for (int q = 0; q < form.nlines; ++q)
    if (present[static_cast<size_t>(q)] >= 0) passes->line(q, document.head, line_slots(document, q));
}

Document document_of(const Form& form, const NewValues& values, DerivationPasses* passes) {
  Document d;
  d.reset(form);
  for (int i = 0; i < form.nhead; ++i)
    if (is_stored(form.head_fields[static_cast<size_t>(i)].type))
      append_field(d.head[static_cast<size_t>(i)], values.head[static_cast<size_t>(i)],
                   form.head_fields[static_cast<size_t>(i)].len);
  for (int q = 0; q < form.nlines; ++q) {
    // Without a first field that a save keeps, the whole line is dropped, even if its other fields
    // hold values.
    if (form.nfields == 0 || !line_kept(values.line(q, 0))) continue;
    // Here 0 only marks the line present; it is no record number.
    d.ptr[static_cast<size_t>(q)] = 0;
    for (int j = 0; j < form.nfields; ++j)
      if (is_stored(form.line_field(q, j).type))
        append_field(d.line(q, j), values.line(q, j), form.line_field(q, j).len);
  }
  if (passes == nullptr) return d;
  passes->header(d.head);
  // Needs ptr and the stored fields of all lines in place, so it follows the filling loop and
  // precedes the first line pass.
  passes->lines_ahead(d);
  for (int q = 0; q < form.nlines; ++q)
    if (d.ptr[static_cast<size_t>(q)] >= 0) passes->line(q, d.head, line_slots(d, q));
  return d;
}

}  // namespace formstore
