#include "core/page_load.h"

namespace shellcore {

void PageLoad::Requested() {
  warmingUp_ = false;
  needsLoad_ = false;
}

void PageLoad::Started() {
  if (!warmingUp_) failed_ = false;
}

bool PageLoad::Finished() const { return !warmingUp_ && !failed_; }

std::optional<PageLoad::Failure> PageLoad::Failed(bool committed, const std::string& description) {
  if (warmingUp_) return std::nullopt;
  failed_ = true;
  if (committed) return Failure{"❌ Page load failed: " + description, FailedToLoadPage(description)};
  needsLoad_ = true;
  return Failure{"❌ Provisional navigation failed: " + description, FailedToConnect(description)};
}

bool PageLoad::ShouldRequestOnAnswer(bool viewIsLoading) const { return needsLoad_ && !viewIsLoading; }

}  // namespace shellcore
