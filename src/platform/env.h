// The process environment behind a small interface, so that code reading configuration from
// environment variables can be tested with a fixed set of variables instead of mutating the
// real environment.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane::platform {

class Environment {
 public:
  virtual ~Environment() = default;
  // The value of `name`; absent when unset or when the value is not valid UTF-8.
  virtual std::optional<std::string> get(std::string_view name) const = 0;
  // Every variable name, in the order the environment lists them. Names that are not valid
  // UTF-8 are left out.
  virtual std::vector<std::string> names() const = 0;
};

// The real environment of this process (read at each call, never modified).
class ProcessEnvironment final : public Environment {
 public:
  std::optional<std::string> get(std::string_view name) const override;
  std::vector<std::string> names() const override;
};

// A fixed list of variables, kept in the order given (tests, and callers that build their own).
// A name given twice answers with its first value.
class MapEnvironment final : public Environment {
 public:
  MapEnvironment() = default;
  MapEnvironment(std::initializer_list<std::pair<std::string, std::string>> vars) : vars_(vars) {}
  void set(std::string name, std::string value) {
    vars_.emplace_back(std::move(name), std::move(value));
  }
  std::optional<std::string> get(std::string_view name) const override;
  std::vector<std::string> names() const override;

 private:
  std::vector<std::pair<std::string, std::string>> vars_;
};

}  // namespace quorvane::platform
