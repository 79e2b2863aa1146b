// Kalmora_Common_Interface: the root interface that every object of the framework answers,
// on the host's side and the module's alike.
#pragma once
#include <cstdint>
#include <string>

#include "platform/rtl/RtlSystem.h"

// Slots 0 to 2 are IInterface's; 3 to 6 follow in this order.
struct IKMInterface : IInterface {
  static constexpr TGUID IID = MakeGUID("{1B13D775-7BD4-4B79-A334-B715DC57B39C}");
  static constexpr const char* InterfaceName = "IKMInterface";
  virtual std::string GetVersion() = 0;    // 3: "1.0.0.0"
  virtual int32_t GetRefCount() = 0;       // 4: a plain read, may be stale
  virtual std::string GetClassName() = 0;  // 5: the run-time class name
  virtual TObject* GetObject() = 0;        // 6: the implementing object
};

// Marks objects that carry run-time type information; no operations of its own.
struct IKMInvokable : IKMInterface {
  static constexpr TGUID IID = MakeGUID("{E8D6D601-361B-4176-B44C-2C92BDD946ED}");
  static constexpr const char* InterfaceName = "IKMInvokable";
};
