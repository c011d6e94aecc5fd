#pragma once

#include <memory>

#include "kx/information_model/structure/item.hpp"
#include "kx/information_model/structure/path.hpp"

namespace kx::information_model {

/// A leaf that points to another item. A relative target is resolved from the link itself
/// (its first ".." reaches the domain holding the link); an empty target cannot be followed.
class Link : public Item {
public:
  explicit Link(Path target);
  Link(const Link& other) = default;

  std::shared_ptr<Tree> clone() const override;

  const Path& get_link() const noexcept { return target_; }
  void set_link(Path target) { target_ = std::move(target); }

private:
  Path target_;
};

} // namespace kx::information_model
