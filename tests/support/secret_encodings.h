#pragma once
// The forms in which a secret can reach a log, each as an encoder: what a
// support report must leave out, whatever form a secret takes.
#include <functional>
#include <string>
#include <vector>

namespace zivora::testing {

struct SecretEncoding {
  std::string name;
  std::function<std::string(const std::string&)> encode;
  // The form is a word of its own: it goes whole, and nothing beside it.
  bool whole = true;
};

std::vector<SecretEncoding> secret_encodings();

std::string base64url(const std::string& bytes);

}  // namespace zivora::testing
