#include "common/Kalmora_Common_Object.h"

TKMObject::~TKMObject() = default;

TClass TKMObject::StaticClass() {
  // No run-time type information of its own: no unit name.
  static const TClassInfo info =
      TClassBuilder<TKMObject>("TKMObject", TObject::StaticClass(), "").Creatable().Build();
  return &info;
}

TKMInterfacedObject::~TKMInterfacedObject() = default;

TClass TKMInterfacedObject::StaticClass() {
  static const TClassInfo info =
      TClassBuilder<TKMInterfacedObject>("TKMInterfacedObject", TKMObject::StaticClass(), "")
          .Creatable()
          .Build();
  return &info;
}

void TKMInterfacedObject::AfterConstruction() {
  // Lowers the count directly, not through Release: 1 becomes 0 here and the object must survive
  // until its creator counts a reference.
  FRefCount.fetch_sub(1, std::memory_order_acq_rel);
  FDestroying.store(false, std::memory_order_release);
}

void TKMInterfacedObject::BeforeDestruction() {
  FDestroying.store(true, std::memory_order_release);
}

HRESULT TKMInterfacedObject::QueryInterface(const TGUID& IID, void** Obj) {
  void* p = nullptr;
  // The two root interfaces are answered without a lookup; others come from the entries of the
  // actual class, since ClassType is virtual.
  if (IID == IInterface::IID || IID == IKMInterface::IID)
    p = AsKMInterface();
  else if (const TInterfaceEntry* e = GetInterfaceEntry(ClassType(), IID))
    p = e->Get(this);
  if (!p) {
    if (Obj) *Obj = nullptr;
    return E_NOINTERFACE;
  }
  // Counted before it is handed out: the caller owns this reference and must release it.
  AddRef();
  *Obj = p;
  return S_OK;
}

int32_t TKMInterfacedObject::AddRef() {
  return FRefCount.fetch_add(1, std::memory_order_relaxed) + 1;
}

// The holder of the only reference is the only thread that may touch the count, so the last
// release needs no locked instruction; the acquire load pairs with the other holders' releases.
int32_t TKMInterfacedObject::Release() {
  int32_t count;
  if (FRefCount.load(std::memory_order_acquire) == 1) {
    FRefCount.store(0, std::memory_order_relaxed);
    count = 0;
  } else {
    count = FRefCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
  }
  if (count == 0 && !IsDestroying()) {
    try {
      Free();
    } catch (...) {
      // discarded on purpose: a destructor's failure must not reach whoever dropped the
      // last reference
    }
  }
  return count;
}

std::string TKMInterfacedObject::GetVersion() {
  return std::string(Version());
}

int32_t TKMInterfacedObject::GetRefCount() {
  return FRefCount.load(std::memory_order_relaxed);
}

std::string TKMInterfacedObject::GetClassName() {
  return ClassType()->Name;
}

TObject* TKMInterfacedObject::GetObject() {
  return this;
}
