#include "base/error.h"

namespace base {

Error Error::New(std::string message) {
  return Error(std::make_shared<const Impl>(Impl{std::move(message), nullptr}));
}

Error Error::Wrap(std::string prefix, const Error& cause) {
  return Error(std::make_shared<const Impl>(Impl{std::move(prefix), cause.impl_}));
}

std::string Error::message() const {
  std::string out;
  for (const Impl* e = impl_.get(); e != nullptr; e = e->cause.get()) {
    if (!out.empty()) out += ": ";
    out += e->text;
  }
  return out;
}

Error Error::cause() const { return impl_ ? Error(impl_->cause) : Error(); }

bool Error::Is(const Error& target) const {
  if (!target.impl_) return !impl_;
  for (auto e = impl_; e; e = e->cause) {
    if (e == target.impl_) return true;
  }
  return false;
}

}  // namespace base
