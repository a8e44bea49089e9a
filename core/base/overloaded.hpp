#pragma once
// Overloaded{lambda...}: one visitor built from one lambda per alternative,
// for std::visit over the model's variants.
namespace tamzel {

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace tamzel
