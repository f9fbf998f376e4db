#ifndef FORMSTORE_TOOLS_TYPED_DATE_H_
#define FORMSTORE_TOOLS_TYPED_DATE_H_

// Dates as a person types them into formedit: the day, the month and the
// year as digits, DDMMYY or DDMMYYYY (310526, 31052026), or with one of '/',
// '.' or '-' between them (31/5/26, 1.6.2026). A year of two digits is read
// in the hundred years from this year - 80 to this year + 19: typed in
// 2026, 00 to 45 are 2000 to 2045 and 46 to 99 are 1946 to 1999.
// The calendar (a month of 1 to 12, a day that month has) is checked by
// the document layer's rules (document/validate.h), as for every front end.

#include <optional>
#include <string>
#include <string_view>

namespace formstore {

// The year of the window around `this_year` that ends in the two digits
// `yy` (0 to 99).
int full_year(int yy, int this_year);

// The date typed as `text` (blanks around it ignored) as it is stored,
// DDMMYYYY; nothing when it is not written in one of the forms above.
std::optional<std::string> typed_date(std::string_view text, int this_year);

// The current year, in local time.
int current_year();

}  // namespace formstore

#endif
