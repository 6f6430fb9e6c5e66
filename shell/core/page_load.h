#pragma once

#include <optional>
#include <string>

#include "core/status.h"

namespace shellcore {

// When the page is asked for, and what its loads report. The page is requested once, a fixed
// time after the service starts; before that an empty document warms the web engine up and
// is never reported as the page. A page that never arrived (the service was slower than the
// fixed wait) is asked for again once the poll finds the service answering; a page that
// arrived and then failed stays as it is.
class PageLoad {
 public:
  struct Failure {
    std::string line;  // printed
    Status status;     // shown
  };

  void WarmUp() { warmingUp_ = true; }
  // The page itself is being requested.
  void Requested();
  void Started();
  // True when the finished load is to be reported as the page loaded.
  bool Finished() const;
  // committed: the failure came after the page began to arrive. None while warming up.
  std::optional<Failure> Failed(bool committed, const std::string& description);
  // The poll found the service answering; true when the page should be requested now.
  bool ShouldRequestOnAnswer(bool viewIsLoading) const;

 private:
  bool warmingUp_ = false;
  bool failed_ = false;
  bool needsLoad_ = false;
};

}  // namespace shellcore
