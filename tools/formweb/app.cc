#include "tools/formweb/app.h"

#include "base/failure.h"
#include "base/text.h"
#include "tools/formweb/fields.h"

namespace formstore::web {

namespace {
thread_local std::string t_user;
}

FormService* App::form(std::string_view name) const {
  auto it = forms.find(name);
  return it == forms.end() ? nullptr : it->second.get();
}

const std::string& current_user() { return t_user; }
void set_current_user(std::string user) { t_user = std::move(user); }

std::string input_text(const FieldDesc& d, std::string_view value, Encoding e) {
  std::string v(until_nul(value));
  if (is_stored(d.type) && v.size() > static_cast<size_t>(std::max<int>(d.len, 0))) v.resize(static_cast<size_t>(d.len));
  trim_right(v);
  return display_utf8(v, e);
}

void put_posted(const Form& form, Encoding e, std::string_view name, int line, std::string_view text,
                NewValues& values, std::vector<FieldError>& errors) {
  const bool header = line < 0;
  std::optional<int> field = parse_field_name(name, header ? 'h' : 'd', header ? form.nhead : form.nfields);
  if (!field || (!header && line >= form.nlines)) {
    errors.push_back({std::string(name), line, "no such field"});
    return;
  }
  const FieldDesc& d = header ? form.head_fields[*field] : form.line_field(line, *field);
  if (!is_stored(d.type)) return;
  std::string& slot = header ? values.head[*field] : values.line(line, *field);
  if (ConvertError wrong = utf8_to_store(text, e, slot); wrong != ConvertError::kNone)
    errors.push_back({std::string(name), line, convert_error_text(wrong)});
}

int http_status_of_failure(int status) {
  switch (status) {
    case kExitTempFail: return 503;  // the lock cannot be taken
    case kExitNoPermission: return 503;  // INFO cannot be opened
    case kExitNoInput:  // a store file is missing
    case kExitTableMissing:  // a reference table is missing
    case kExitNoChangeLog:  // the change log cannot be opened
    case kExitIoError: return 503;  // the file system failed: perhaps a server out of reach
    default: return 500;
  }
}

}  // namespace formstore::web
