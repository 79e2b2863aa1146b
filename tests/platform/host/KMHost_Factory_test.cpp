/*
 * Tests the host's factory: registering classes, creating objects and interfaces by class name,
 * injecting properties and adding collection items. Small probe classes describe themselves
 * through TClassBuilder, and TFactoryLog subscribes to the factory's events and turns them into
 * lines of text. A test calls the factory and then compares both the result and the recorded
 * lines, so an unexpected event fails it as well. Failures are expected twice, as an error event
 * and as an exception to the caller.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/Kalmora_Common_Invokable.h"
#include "platform/host/KMHost.h"
#include "tests/support/SlotCall.h"

namespace {

// The IID is what CreateInterface is asked for, and TWidget declares that it implements it.
struct IWidget : IKMInterface {
  static constexpr TGUID IID = MakeGUID("{3C1D0A55-8B2E-4F71-9A6D-2E4B8C0F1A37}");
  static constexpr const char* InterfaceName = "IWidget";
  virtual int32_t Answer() = 0;  // 7
};

// Global because a registered constructor is a plain function without data of its own; the fixture
// resets it.
int gCreated = 0;

// A creatable class that declares no interface, for the cases where one is asked for in vain.
class TPlain : public TClassOf<TPlain, TObject> {
 public:
  static TClass StaticClass() {
    // A function static is built once, so the returned pointer stays the same and the tests can
    // compare classes by address.
    static const TClassInfo info =
        TClassBuilder<TPlain>("TPlain", TObject::StaticClass(), "FactoryProbe").Creatable().Build();
    return &info;
  }
};

// The probe for creation and injection. Its properties are tied straight to the fields by member
// pointers, so an injected value can be checked in the field or read back through the property.
class TWidget : public TKMImplements<TWidget, TKMInvokableInterfacedObject, IWidget> {
 public:
  static TClass StaticClass() {
    static const TClassInfo info =
        TClassBuilder<TWidget>("TWidget", TKMInvokableInterfacedObject::StaticClass(),
                               "FactoryProbe")
            .Creatable()
            .Implements<IWidget>()
            .Property("Name", &TWidget::FName, &TWidget::FName)
            .Property("Count", &TWidget::FCount, &TWidget::FCount)
            .Property("Child", &TWidget::FChild, &TWidget::FChild)
            .Property("Peer", &TWidget::FPeer, &TWidget::FPeer)
            .Build();
    return &info;
  }
  int32_t Answer() override { return 42; }
  std::string FName = "unnamed";
  // The starting value matters: a failed injection must leave this 3 in place.
  int32_t FCount = 3;
  // A plain pointer that the widget does not free, unlike the counted FPeer below.
  TPlain* FChild = nullptr;
  TIntfPtr<IWidget> FPeer;
};

// Makes the same object as the class's own constructor but leaves a trace in gCreated, which shows
// whether the factory used the function it was given.
TObject* CountingCreate() {
  ++gCreated;
  return NewObject<TWidget>();
}

// Its constructor throws, so creating it by name tests how the factory passes on an error from
// inside a class.
class TFailing : public TClassOf<TFailing, TObject> {
 public:
  TFailing() { throw EConvertError("no widgets today"); }
  static TClass StaticClass() {
    static const TClassInfo info =
        TClassBuilder<TFailing>("TFailing", TObject::StaticClass(), "FactoryProbe")
            .Creatable()
            .Build();
    return &info;
  }
};

// The item class given to the collection, so the test can tell that new items are of the
// collection's own class.
class TItem : public TClassOf<TItem, TCollectionItem> {
 public:
  static TClass StaticClass() {
    static const TClassInfo info =
        TClassBuilder<TItem>("TItem", TCollectionItem::StaticClass(), "FactoryProbe")
            .Creatable()
            .Build();
    return &info;
  }
};

// Records every factory event as one line.
struct TFactoryLog {
  std::vector<std::string> Lines;
  // Addresses for comparing identity; the log owns none of these objects.
  std::vector<TObject*> Objects;
  std::string ErrorMessage;
  int32_t ErrorCode = 0;
  const TPropInfo* Prop = nullptr;
  TVariant Value;
  TObject* Instance = nullptr;
  TObject* ValueObj = nullptr;
  IKMInterface* Factory = nullptr;

  // A foreign sender adds an extra line, which makes the comparison of Lines fail.
  void Sender(IKMInterface* S) {
    if (S != Factory) Lines.push_back("wrong sender");
  }
  static TFactoryLog* Of(void* Self) { return static_cast<TFactoryLog*>(Self); }
  // A null class is written as nil, so a handler can log it without reading through the pointer.
  static std::string Name(TClass C) { return C ? C->Name : "nil"; }

  // Copies message and code out of the exception and does not keep the pointer, so a test can read
  // them after the call has ended.
  static void Error(void* Self, IKMInterface* S, EFactoryError* E) {
    Of(Self)->Sender(S);
    Of(Self)->Lines.push_back("error " + std::to_string(E->ErrorCode));
    Of(Self)->ErrorMessage = E->Message();
    Of(Self)->ErrorCode = E->ErrorCode;
  }
  static void Registered(void* Self, IKMInterface* S, TClass C) {
    Of(Self)->Sender(S);
    Of(Self)->Lines.push_back("register " + Name(C));
  }
  static void Unregistered(void* Self, IKMInterface* S, TClass C) {
    Of(Self)->Sender(S);
    Of(Self)->Lines.push_back("unregister " + Name(C));
  }
  // The number after the class name is the lifetime value the factory passes on.
  static void Created(void* Self, IKMInterface* S, TClass C, uint8_t Life, TObject* Obj) {
    Of(Self)->Sender(S);
    Of(Self)->Lines.push_back("create " + Name(C) + " " + std::to_string(Life));
    Of(Self)->Objects.push_back(Obj);
  }
  static void GotInterface(void* Self, IKMInterface* S, TClass C, uint8_t Life, IInterface* I) {
    Of(Self)->Sender(S);
    Of(Self)->Lines.push_back("interface " + Name(C) + " " + std::to_string(Life) +
                              (I ? " intf" : " nil"));
  }
  // "reserved" is added when the last argument is not null, so an expected line such as "inject
  // Name" also states that it was null. The other arguments are kept for the tests to compare one
  // by one.
  static void Injected(void* Self, IKMInterface* S, TObject* Instance, const TPropInfo* Prop,
                       const TVariant& Value, TObject* Obj, void* Reserved) {
    auto* l = Of(Self);
    l->Sender(S);
    l->Lines.push_back("inject " + (Prop ? Prop->Name : "nil") + (Reserved ? " reserved" : ""));
    l->Instance = Instance;
    l->Prop = Prop;
    l->Value = Value;
    l->ValueObj = Obj;
  }
  // Writes the item's index as it is during the event, which shows that the item is already in its
  // place.
  static void Collection(void* Self, IKMInterface* S, TCollectionItem* Item, uint8_t Action) {
    Of(Self)->Sender(S);
    Of(Self)->Lines.push_back("item " + std::to_string(Item->GetIndex()) + " action " +
                              std::to_string(Action));
  }

  void Subscribe(IFactory* F) {
    // Set before the handlers are attached, because Sender compares against it. The events keep
    // the address of this log, so it must not be moved or destroyed while the factory can still
    // raise them.
    Factory = F;
    F->GetOnError()->Add(MakeMethod<TFactoryErrorProc>(&Error, this));
    F->GetOnRegisterClass()->Add(MakeMethod<TFactoryClassProc>(&Registered, this));
    F->GetOnUnRegisterClass()->Add(MakeMethod<TFactoryClassProc>(&Unregistered, this));
    F->GetOnCreateObject()->Add(MakeMethod<TFactoryObjectProc>(&Created, this));
    F->GetOnGetInterface()->Add(MakeMethod<TFactoryInterfaceProc>(&GotInterface, this));
    F->GetOnInjectProperty()->Add(MakeMethod<TFactoryInjectPropertyProc>(&Injected, this));
    F->GetOnInjectCollection()->Add(MakeMethod<TFactoryInjectCollectionProc>(&Collection, this));
  }
};

// Gives a test a new host with an empty factory and a log that is already subscribed.
class HostFactory : public ::testing::Test {
 protected:
  void SetUp() override {
    // The counter outlives a single test, so it starts again from 0 here.
    gCreated = 0;
    Log.Subscribe(Factory);
  }
  TKMHost Host;
  // Initialised from Host and therefore declared after it.
  IFactory* Factory = Host.Factory();
  TFactoryLog Log;
};

TEST_F(HostFactory, RegistersAndFindsClassesWithoutRegardToCase) {
  CallSlot<void>(Factory, 36, TWidget::StaticClass(), &CountingCreate);
  Factory->RegisterClass(TPlain::StaticClass(), nullptr);
  // A null class is ignored: the count below stays at 2 and no line is recorded.
  Factory->RegisterClass(nullptr, nullptr);
  EXPECT_EQ(CallSlot<int32_t>(Factory, 7), 2);
  // Found by "twidget" although the class was registered as TWidget; the case of the name does not
  // matter.
  EXPECT_EQ(CallSlot<TClass>(Factory, 34, std::string("twidget"), int32_t(0)),
            TWidget::StaticClass());
  EXPECT_EQ(Factory->FindRegisteredClass("TNope", 0), nullptr);
  EXPECT_EQ(CallSlot<TClass>(Factory, 25, int32_t(1)), TPlain::StaticClass());
  // With two classes the valid indexes are 0 and 1; 2 and -1 give null, not an exception.
  EXPECT_EQ(Factory->GetClassByIndex(2), nullptr);
  EXPECT_EQ(Factory->GetClassByIndex(-1), nullptr);
  EXPECT_EQ(CallSlot<TObjectConstructor>(Factory, 28, TWidget::StaticClass()), &CountingCreate);
  // A class that was not registered has no constructor to return.
  EXPECT_EQ(Factory->GetClassConstructor(TItem::StaticClass()), nullptr);
  CallSlot<void>(Factory, 27, TPlain::StaticClass());
  Factory->UnRegisterClass(TPlain::StaticClass());  // no longer there: no event
  EXPECT_EQ(Factory->GetClassCount(), 1);
  EXPECT_EQ(Log.Lines,
            (std::vector<std::string>{"register TWidget", "register TPlain", "unregister TPlain"}));
}

TEST_F(HostFactory, RegisteringANameAgainReplacesItsConstructor) {
  Factory->RegisterClass(TWidget::StaticClass(), nullptr);
  // The entry is replaced, not doubled: the count stays 1, and the creation below goes through the
  // second constructor, raising gCreated to 1.
  Factory->RegisterClass(TWidget::StaticClass(), &CountingCreate);
  EXPECT_EQ(Factory->GetClassCount(), 1);
  ReleaseCreatedObject(Factory->CreateObject("TWidget"));
  EXPECT_EQ(gCreated, 1);
}

TEST_F(HostFactory, CreatesThroughTheRegisteredConstructor) {
  Factory->RegisterClass(TWidget::StaticClass(), &CountingCreate);
  TObject* obj = CallSlot<TObject*>(Factory, 20, std::string("TWIDGET"));
  ASSERT_NE(obj, nullptr);
  // CreateObject returns a plain pointer, so a counted reference is taken to keep the widget
  // during the checks and release it at the end of the test.
  TIntfPtr<IInterface> owner = ObjectAsInterface(obj);
  EXPECT_EQ(gCreated, 1);
  EXPECT_EQ(obj->ClassType(), TWidget::StaticClass());
  EXPECT_EQ(Log.Lines, (std::vector<std::string>{"register TWidget", "create TWidget 0"}));
  EXPECT_EQ(Log.Objects, (std::vector<TObject*>{obj}));
}

// The constructor registered here belongs to TObject, yet the object must still be a TWidget: the
// factory has to create the registered class, not the one the constructor came from.
TEST_F(HostFactory, ABaseClassConstructorStandsForTheClassItself) {
  Factory->RegisterClass(TWidget::StaticClass(), TObject::StaticClass()->Create);
  TObject* obj = Factory->CreateObject("TWidget");
  EXPECT_EQ(obj->ClassType(), TWidget::StaticClass());
  ReleaseCreatedObject(obj);
}

TEST_F(HostFactory, UnknownClassRaisesClassNotFoundAndReportsIt) {
  // Uses try and catch instead of EXPECT_THROW because the message of the exception is checked
  // too.
  try {
    Factory->CreateObject("TNope");
    FAIL() << "no exception";
  } catch (const EClassNotFound& e) {
    EXPECT_EQ(e.Message(), "Class TNope not found");
  }
  EXPECT_EQ(Log.Lines, (std::vector<std::string>{"error 1"}));
  EXPECT_EQ(Log.ErrorMessage, "Class TNope not found");
  EXPECT_EQ(Log.ErrorCode, kFactoryErrorClassNotFound);
}

TEST_F(HostFactory, FailingConstructorIsReportedAndRethrown) {
  Factory->RegisterClass(TFailing::StaticClass(), nullptr);
  // The original exception type reaches the caller, while the event reports the same failure under
  // the factory's own creation code.
  EXPECT_THROW(Factory->CreateObject("TFailing"), EConvertError);
  EXPECT_EQ(Log.ErrorMessage, "no widgets today");
  EXPECT_EQ(Log.ErrorCode, kFactoryErrorCreate);
}

TEST_F(HostFactory, CreateInterfaceHandsOutACountedReference) {
  Factory->RegisterClass(TWidget::StaticClass(), nullptr);
  Factory->RegisterClass(TPlain::StaticClass(), nullptr);
  void* out = nullptr;
  ASSERT_TRUE(CallSlot<bool>(Factory, 21, std::string("TWidget"), IWidget::IID, &out));
  // CreateInterface has already counted the reference it stores in out. Adopt takes that count
  // over without adding one, which is why GetRefCount gives 1; an ordinary assignment would leave
  // it at 2.
  TIntfPtr<IWidget> widget = TIntfPtr<IWidget>::Adopt(static_cast<IWidget*>(out));
  EXPECT_EQ(widget->Answer(), 42);
  EXPECT_EQ(widget->GetRefCount(), 1);
  // The widget does not implement IFactory, so the call returns false and must overwrite the old
  // pointer in out with null. An object is still created to find that out, hence the second
  // "create TWidget 0" with no "interface" line after it.
  EXPECT_FALSE(Factory->CreateInterface("TWidget", IFactory::IID, &out));
  EXPECT_EQ(out, nullptr);
  EXPECT_FALSE(Factory->CreateInterface("TPlain", IKMInterface::IID, &out));
  EXPECT_EQ(Log.Lines, (std::vector<std::string>{"register TWidget", "register TPlain",
                                                 "create TWidget 0", "interface TWidget 0 intf",
                                                 "create TWidget 0", "create TPlain 0"}));
}

// Prop is the name as the caller writes it, which may differ in case from the declared one.
struct TInjectCase {
  const char* Name;
  const char* Prop;
  TVariant Value;
  std::string Expected;  // the property read back as text
};

class HostFactoryInject : public HostFactory, public ::testing::WithParamInterface<TInjectCase> {};

TEST_P(HostFactoryInject, SetsByNameAndReportsTheProperty) {
  const TInjectCase& c = GetParam();
  TIntfPtr<IWidget> widget = MakeInterfaced<IWidget, TWidget>();
  TObject* obj = widget->GetObject();
  CallSlot<void>(Factory, 22, static_cast<TObject*>(obj), std::string(c.Prop), c.Value);
  const TPropInfo* prop = GetPropInfo(obj->ClassType(), c.Prop);
  EXPECT_EQ(VarToStr(GetPropValue(obj, prop)), c.Expected);
  // The declared name is reported, so injecting "COUNT" gives the line "inject Count".
  EXPECT_EQ(Log.Lines, (std::vector<std::string>{"inject " + prop->Name}));
  EXPECT_EQ(Log.Instance, obj);
  EXPECT_EQ(Log.Prop, prop);
  // Both sides are compared as text, which works for strings and numbers alike.
  EXPECT_EQ(VarToStr(Log.Value), VarToStr(c.Value));
  EXPECT_EQ(Log.ValueObj, nullptr);
}

// The last case gives the text "12" to an integer property: it is converted on the way in and
// reads back as 12.
INSTANTIATE_TEST_SUITE_P(
    Values, HostFactoryInject,
    ::testing::Values(TInjectCase{"String", "Name", TVariant("knob"), "knob"},
                      TInjectCase{"LowerCaseName", "name", TVariant("dial"), "dial"},
                      TInjectCase{"Integer", "Count", TVariant(int32_t(9)), "9"},
                      TInjectCase{"IntegerFromText", "COUNT", TVariant("12"), "12"}),
    [](const auto& Info) { return std::string(Info.param.Name); });

TEST_F(HostFactory, InjectedObjectAndInterfaceValuesAreReportedAsObjects) {
  TIntfPtr<IWidget> widget = MakeInterfaced<IWidget, TWidget>();
  TIntfPtr<IWidget> other = MakeInterfaced<IWidget, TWidget>();
  auto* w = static_cast<TWidget*>(widget->GetObject());
  // Lives on the stack, which works because the widget keeps just its address and does not free
  // it.
  TPlain child;
  Factory->InjectProperty(w, "Child", TVariant(static_cast<TObject*>(&child)));
  EXPECT_EQ(w->FChild, &child);
  EXPECT_EQ(Log.ValueObj, &child);
  Factory->InjectProperty(w, "Peer", TVariant(TIntfPtr<IInterface>(other.Get())));
  EXPECT_EQ(w->FPeer.Get(), other.Get());
  // For an interface value the event reports the object behind it, so handlers get an object in
  // both cases.
  EXPECT_EQ(Log.ValueObj, other->GetObject());
  EXPECT_EQ(Log.Prop->Name, "Peer");
  w->FPeer = nullptr;
}

TEST_F(HostFactory, FailedInjectionIsReportedAndRethrown) {
  TIntfPtr<IWidget> widget = MakeInterfaced<IWidget, TWidget>();
  EXPECT_THROW(Factory->InjectProperty(widget->GetObject(), "Missing", TVariant(1)),
               EPropertyError);
  EXPECT_EQ(Log.ErrorCode, kFactoryErrorInjectProperty);
  EXPECT_NE(Log.ErrorMessage.find("Missing"), std::string::npos);
  // The property exists this time but "many" is no number. This failure gets the same code 3 as an
  // unknown name, and the field keeps its starting value.
  EXPECT_ANY_THROW(Factory->InjectProperty(widget->GetObject(), "Count", TVariant("many")));
  EXPECT_EQ(Log.Lines, (std::vector<std::string>{"error 3", "error 3"}));
  EXPECT_EQ(static_cast<TWidget*>(widget->GetObject())->FCount, 3);
}

// Index -1 appends and reports action 0, while 0 inserts at the front and reports action 1, moving
// the first item to index 1. Index 5 lies beyond the two items, so the call throws and reports
// error 4.
TEST_F(HostFactory, CollectionItemsAreAddedOrInserted) {
  TCollection items(TItem::StaticClass());
  TCollectionItem* first = CallSlot<TCollectionItem*>(Factory, 29, &items, int32_t(-1));
  TCollectionItem* inserted = Factory->AddCollectionItem(&items, 0);
  EXPECT_EQ(items.Count(), 2);
  EXPECT_EQ(items.GetItem(0), inserted);
  EXPECT_EQ(items.GetItem(1), first);
  EXPECT_EQ(first->ClassType(), TItem::StaticClass());
  EXPECT_THROW(Factory->AddCollectionItem(&items, 5), EListError);
  EXPECT_EQ(Log.Lines, (std::vector<std::string>{"item 0 action 0", "item 0 action 1", "error 4"}));
}

TEST_F(HostFactory, ReservedSlotsDoNothing) {
  // These slots take up a place in the interface without doing anything, so calling them must
  // neither crash nor raise an event.
  for (size_t slot : {30, 31, 32, 33, 35}) CallSlot<void>(Factory, slot);
  EXPECT_TRUE(Log.Lines.empty());
}

}  // namespace
