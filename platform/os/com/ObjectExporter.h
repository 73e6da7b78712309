// The server side of local-server activation: a registered class object listening on
// its socket, and per accepted connection the objects that client holds. Internal.
#pragma once

#include <filesystem>
#include <memory>

#include "platform/os/com/ApartmentInternal.h"
#include "platform/os/com/ClassFactory.h"

namespace plat::com::detail {

class ClassListener {
 public:
  // Listens at path for clients of the class object, whose calls run on apartment.
  static std::unique_ptr<ClassListener> start(const std::filesystem::path& path, IClassFactory* factory,
                                              std::shared_ptr<ApartmentTarget> apartment, HRESULT& result);
  virtual ~ClassListener() = default;  // stops accepting; connections already made go on
};

}  // namespace plat::com::detail
