#include "tools/derivation.h"

#include <unistd.h>

#include <cstdio>

namespace formstore {

struct Derivation::Impl {
  const Form* form;
  const Profile* profile;
};

Derivation::Derivation(const Form& form, const Profile& profile) : impl_(new Impl{&form, &profile}) {}
Derivation::~Derivation() { delete impl_; }

std::optional<TableFailure> Derivation::load_key_lists() { return std::nullopt; }
bool Derivation::empty() const { return true; }
void Derivation::header(std::span<std::string>) {}
void Derivation::line(int, std::span<const std::string>, std::span<std::string>) {}

int report_table_failure(const TableFailure& failure) {
  if (failure.header) {
    std::printf("rddbr : Cannot open =%s= %d\r\n", failure.name.c_str(), failure.table);
    std::fflush(stdout);
    sleep(1);
  } else {
    std::printf("rddbr : Cannot open %s\r\n", failure.name.c_str());
    std::fflush(stdout);
  }
  return 1;
}

int report_no_permission() {
  std::printf("No permission ... \r\n");
  std::fflush(stdout);
  sleep(1);
  return 0;
}

}  // namespace formstore
