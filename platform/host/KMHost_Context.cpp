/*
 * Supplies the runtime class records of the three context stores and of the application context,
 * and creates the stores together with the context. Each record names the interface its class
 * implements and marks the class as creatable. The behaviour of the stores themselves is in the
 * template they share.
 */
#include "platform/host/KMHost_Context.h"

#include "platform/host/KMHost_Events.h"

inline namespace kmhost {

TKMContextValues::~TKMContextValues() = default;
TKMContextObjects::~TKMContextObjects() = default;
TKMContextInterfaces::~TKMContextInterfaces() = default;

TClass TKMContextValues::StaticClass() {
  // Built on the first call, once even when several threads arrive together, and kept until the
  // program ends, so the returned pointer stays valid.
  static const TClassInfo info =
      TClassBuilder<TKMContextValues>("TKMContextValues",
                                      TKMInvokableInterfacedObject::StaticClass(), "KMHost_Context")
          .Creatable()
          .Implements<IContextValues>()
          .Build();
  return &info;
}

TClass TKMContextObjects::StaticClass() {
  static const TClassInfo info =
      TClassBuilder<TKMContextObjects>(
          "TKMContextObjects", TKMInvokableInterfacedObject::StaticClass(), "KMHost_Context")
          .Creatable()
          .Implements<IContextObjects>()
          .Build();
  return &info;
}

TClass TKMContextInterfaces::StaticClass() {
  static const TClassInfo info =
      TClassBuilder<TKMContextInterfaces>(
          "TKMContextInterfaces", TKMInvokableInterfacedObject::StaticClass(), "KMHost_Context")
          .Creatable()
          .Implements<IContextInterfaces>()
          .Build();
  return &info;
}

// The stores are held through counted interface pointers, so one that a caller has fetched can
// outlive the context.
TKMApplicationContext::TKMApplicationContext()
    : FValues(MakeInterfaced<IContextValues, TKMContextValues>()),
      FObjects(MakeInterfaced<IContextObjects, TKMContextObjects>()),
      FInterfaces(MakeInterfaced<IContextInterfaces, TKMContextInterfaces>()) {}

TKMApplicationContext::~TKMApplicationContext() = default;

TClass TKMApplicationContext::StaticClass() {
  static const TClassInfo info =
      TClassBuilder<TKMApplicationContext>(
          "TKMApplicationContext", TKMInvokableInterfacedObject::StaticClass(), "KMHost_Context")
          .Creatable()
          .Implements<IApplicationContext>()
          .Build();
  return &info;
}

}  // namespace kmhost
