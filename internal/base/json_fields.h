// Declaring a JSON record: the keys, their order and their omit rule, written once.
//
//   struct Problem {
//     int status = 0;
//     std::string code;
//     std::string title;
//     static auto JsonFields() {
//       return std::make_tuple(base::JsonField("status", &Problem::status),
//                              base::JsonField("code", &Problem::code, base::kOmitEmpty),
//                              base::JsonField("title", &Problem::title));
//     }
//   };
//
// Encoding and decoding live in json.h; this header is light so records can be declared in any
// header without pulling in the JSON library.
#ifndef PELLMORA_INTERNAL_BASE_JSON_FIELDS_H_
#define PELLMORA_INTERNAL_BASE_JSON_FIELDS_H_

#include <string_view>
#include <tuple>

namespace pellmora::base {

// Omit the key when the value is empty: "", 0, false, an empty list or map, an absent optional.
inline constexpr int kOmitEmpty = 1;

template <typename S, typename M>
struct JsonFieldDecl {
  std::string_view name;
  M S::*member;
  int flags;
};

template <typename S, typename M>
constexpr JsonFieldDecl<S, M> JsonField(std::string_view name, M S::*member, int flags = 0) {
  return {name, member, flags};
}

// A type is a JSON record when it declares JsonFields().
template <typename T>
concept JsonRecord = requires {
  T::JsonFields();
};

}  // namespace pellmora::base

#endif  // PELLMORA_INTERNAL_BASE_JSON_FIELDS_H_
