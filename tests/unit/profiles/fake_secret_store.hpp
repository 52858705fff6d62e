#pragma once

#include "profiles/secret_store.hpp"

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace tarnwick::profiles {

// A secret store in memory whose answers a test sets per id, and which records every call.
class FakeSecretStore final : public SecretStore {
 public:
  std::map<std::string, std::string> items;
  std::set<std::string> locked;   // lookups of these ids find a locked item
  std::set<std::string> failing;  // lookups of these ids fail (the service answered)
  bool unreachable = false;       // every call fails as an unreachable service
  std::optional<std::string> store_error;
  std::vector<std::string> calls;  // "lookup a", "store a", "remove a" in call order
  std::function<void(const std::string& call)> on_call;  // runs before each call's effect

  SecretLookup lookup(std::string_view id) override {
    record("lookup", id);
    if (unreachable) return {SecretLookup::Status::failed, {}, {"no bus", true}};
    if (failing.contains(std::string(id))) return {SecretLookup::Status::failed, {}, {"boom"}};
    if (locked.contains(std::string(id))) return {SecretLookup::Status::locked, {}, {}};
    const auto it = items.find(std::string(id));
    if (it == items.end()) return {};
    return {SecretLookup::Status::found, it->second, {}};
  }
  std::expected<void, SecretError> store(std::string_view id, std::string_view password) override {
    record("store", id);
    if (unreachable) return std::unexpected(SecretError{"no bus", true});
    if (store_error) return std::unexpected(SecretError{*store_error});
    items[std::string(id)] = std::string(password);
    return {};
  }
  std::expected<void, SecretError> remove(std::string_view id) override {
    record("remove", id);
    if (unreachable) return std::unexpected(SecretError{"no bus", true});
    items.erase(std::string(id));
    return {};
  }

 private:
  void record(std::string_view what, std::string_view id) {
    std::string call = std::string(what) + " " + std::string(id);
    if (on_call) on_call(call);
    calls.push_back(std::move(call));
  }
};

}  // namespace tarnwick::profiles
