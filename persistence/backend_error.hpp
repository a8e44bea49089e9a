#pragma once
// The error of every store operation: one of five kinds, each carrying one
// text and displayed through its own fixed prefix.
#include <cstdint>
#include <string>

namespace tamzel {

struct BackendError {
  enum class Kind : std::uint8_t { NotFound, Serialization, Backend, CannotCancel, CannotPause };

  Kind kind = Kind::Backend;
  std::string detail;
  // Set on a Serialization error that refuses a value as too large for the
  // store to keep with its instance. Such a refusal says nothing of the
  // store's health and answers the same however often it is asked: a move
  // of the instance that meets it cannot be made at all, and the instance
  // fails with it rather than stay where it is for good.
  bool too_large = false;
  // Set on a Backend error the server answered for the instance's own data
  // (a value it does not take, a constraint, a trigger or a policy that
  // refuses the change), as the PostgreSQL backend tells it by the error's
  // SQLSTATE class. The display stays that of any Backend error; what it
  // changes is storage_failed(): the storage is well, and the same change of
  // that instance will be refused again however often it is asked.
  bool refused = false;
  // Set on a Backend error that refused only the write's wake-up
  // announcement (the server's queue of them is full): the write was not
  // made, storage_failed() holds, and the same write without its
  // announcement goes through.
  bool announcement_refused = false;

  // No snapshot for the instance id (the detail), or no claim under a key.
  static BackendError not_found(std::string detail) { return {Kind::NotFound, std::move(detail)}; }
  // Stored data that cannot be encoded or decoded: the detail is the display
  // text of the header or JSON error.
  static BackendError serialization(std::string detail) { return {Kind::Serialization, std::move(detail)}; }
  // A value too large to store (see too_large), displayed as a
  // Serialization error.
  static BackendError too_large_to_store(std::string detail) {
    return {Kind::Serialization, std::move(detail), true};
  }
  // The storage itself failed.
  static BackendError backend(std::string detail) { return {Kind::Backend, std::move(detail)}; }
  // The server refused a change for the instance's own data (see refused),
  // displayed as a Backend error.
  static BackendError refused_by_server(std::string detail) {
    return {Kind::Backend, std::move(detail), false, true};
  }
  // The server refused the write's announcement (see announcement_refused),
  // displayed as a Backend error.
  static BackendError announcement_refused_by_server(std::string detail) {
    return {Kind::Backend, std::move(detail), false, false, true};
  }
  // The detail is the state name.
  static BackendError cannot_cancel(std::string detail) { return {Kind::CannotCancel, std::move(detail)}; }
  static BackendError cannot_pause(std::string detail) { return {Kind::CannotPause, std::move(detail)}; }

  // Whether the storage itself failed (a session ended, a statement
  // cancelled, a server read-only for a while), so that the same call may
  // go through later. Missing data, data that cannot be encoded or is too
  // large, a change the server refused for the instance's data, and refused
  // requests answer the same however often they are asked: they are the
  // fault of the instance or the call. The one rule every caller asks,
  // whether to try a write again or to set an instance aside.
  bool storage_failed() const { return kind == Kind::Backend && !refused; }

  // "Snapshot not found: {}", "Serialization error: {}", "Backend error: {}",
  // "Cannot cancel workflow in state: {}", "Cannot pause workflow in state: {}".
  std::string display() const;

  friend bool operator==(const BackendError&, const BackendError&) = default;
};

}  // namespace tamzel
