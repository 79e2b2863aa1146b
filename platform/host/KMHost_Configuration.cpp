/*
 * Turns a JSON configuration text into a set of live, wired objects and manages their start and
 * stop. ReadConfigurationFile fetches the text within a size limit and ReadModuleList pulls the
 * module names out of it. TKMConfiguration::Build parses the text and hands the tree to a
 * TBuilder, which declares every object, checks the settings against the classes' type
 * information, and only then creates and configures the instances. The objects are kept only if no
 * error was counted. Initialize and Finalize then run over the kept objects, in file order and in
 * reverse, and Clear finalizes before it releases them.
 */
#include "platform/host/KMHost_Configuration.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <unordered_map>

#include "log/Kalmora_Log_Logger.h"
// IInitializable comes from the module's own declaration: a private copy of the interface
// would be a different type, which the optimiser may treat as having no implementation (the
// call became a pure-virtual trap) and which UBSan rejects.
#include "log/adapters/Kalmora_Log_CoreLibLogAdapter.h"
#include "platform/host/KMHost_Json.h"

inline namespace kmhost {

namespace {

// One entry of "objects" on its way from text to instance. Node and Props point into the parsed
// tree, so the tree must outlive the builder. Class stays null when the name is not registered,
// Props when there are no usable properties, and Instance until Create has run.
struct TDecl {
  std::string Id;
  TClass Class = nullptr;
  const TJsonValue* Node = nullptr;
  const TJsonValue* Props = nullptr;
  TIntfPtr<IKMInterface> Instance;
};

// The two base interfaces are accepted for every class without a look at its interface table; any
// other IID needs an entry there.
bool ImplementsInterface(TClass Class, const TGUID& IID) {
  return IID == IInterface::IID || IID == IKMInterface::IID || GetInterfaceEntry(Class, IID);
}

// Collections are recognised by class name. They take a path of their own: their items are added
// to the collection the object already has, so the property needs no setter.
bool IsCollectionType(const TTypeInfo* T) {
  return T && T->Kind == tkClass && ClassInheritsFrom(T->ClassRef, "TCollection");
}

class TBuilder {
 public:
  TBuilder(IFactory* Factory, const std::string& File, std::vector<std::string>& Errors)
      : FFactory(Factory), FFile(File), FErrors(Errors) {}

  // Adds one closing line for the errors that were counted but not written: with 103 errors, 100
  // lines are followed by "3 more error(s) not shown".
  bool Run(const TJsonValue& Root, std::vector<TConfigObject>& Out, std::string& LoggerId) {
    bool ok = Build(Root, Out, LoggerId);
    if (FCount > kMaxErrorLines)
      FErrors.push_back(FFile + ": " + std::to_string(FCount - kMaxErrorLines) +
                        " more error(s) not shown");
    return ok;
  }

 private:
  static constexpr size_t kMaxErrorLines = 100;

  bool Build(const TJsonValue& Root, std::vector<TConfigObject>& Out, std::string& LoggerId) {
    Declare(Root);
    // All declarations are complete before any property is checked, so a reference may name an
    // object that stands later in the file.
    for (TDecl& d : FDecls)
      if (d.Props) CheckProperties(d, d.Class, *d.Props);
    CheckLogger(Root, LoggerId);
    // Nothing has been created up to here, so a text with a wrong name, type or reference is
    // refused without running a single constructor, and its mistakes are reported together.
    if (FCount) return false;
    for (TDecl& d : FDecls) Create(d);
    // Configuring waits until every object exists, because a reference is turned into the target's
    // Instance; one failed creation would leave a null there.
    if (!FCount)
      for (TDecl& d : FDecls)
        if (d.Props) Configure(d, d.Instance->GetObject(), *d.Props);
    // Instances made before a late error are held only by FDecls and are released with the
    // builder; Out is still empty.
    if (FCount) return false;
    for (TDecl& d : FDecls) Out.push_back({d.Id, d.Class->Name, d.Instance});
    return true;
  }

 private:
  // Every error is counted; only the first kMaxErrorLines are written out.
  void Error(const TJsonValue& At, const std::string& Id, const std::string& Msg) {
    // The count goes up even when no line is written, since FCount decides whether the build
    // fails. The comparison uses the old value, so errors 1 to 100 get a line and the 101st does
    // not.
    if (FCount++ >= kMaxErrorLines) return;
    std::string where =
        FFile + ":" + std::to_string(At.Line) + ":" + std::to_string(At.Column) + ": ";
    FErrors.push_back(Shortened(where + (Id.empty() ? "" : "object '" + Id + "': ") + Msg));
  }

  // A line quotes names and values from the file; a hostile one must not make it huge.
  static std::string Shortened(std::string Line) {
    constexpr size_t kMaxLine = 1000;
    if (Line.size() <= kMaxLine) return Line;
    // Bytes of the form 10xxxxxx continue a UTF-8 character, so the cut moves back to that
    // character's first byte. If a two-byte character occupies bytes 999 and 1000, the cut goes
    // from 1000 to 999 and the whole character is dropped.
    size_t cut = kMaxLine;
    while (cut > 0 && (uint8_t(Line[cut]) & 0xC0) == 0x80) --cut;  // not inside a character
    return Line.substr(0, cut) + "...";
  }

  // The pointer goes into FDecls and would dangle if the vector grew; keep it only once Declare
  // has finished, or for a test made on the spot.
  TDecl* Lookup(const std::string& Id) {
    auto it = FIndex.find(Id);
    return it == FIndex.end() ? nullptr : &FDecls[it->second];
  }

  void Declare(const TJsonValue& Root) {
    if (Root.Kind != TJsonKind::Object) return Error(Root, "", "expected an object at the top");
    for (const auto& [key, value] : Root.Members())
      if (key != "objects" && key != "logger" && key != "modules")
        Error(value, "", "unknown setting '" + key + "'");
    // A missing or mistyped "objects" is an error, but an empty array is not: it builds a
    // configuration with no objects.
    const TJsonValue* objects = Root.Find("objects");
    if (!objects || objects->Kind != TJsonKind::Array)
      return Error(objects ? *objects : Root, "", "expected an \"objects\" array");
    for (const TJsonValue& node : objects->Items()) DeclareObject(node);
  }

  void DeclareObject(const TJsonValue& Node) {
    if (Node.Kind != TJsonKind::Object) return Error(Node, "", "expected an object");
    const TJsonValue* id = Node.Find("id");
    const TJsonValue* cls = Node.Find("class");
    // An id that is not a string is treated like an empty one, so both end in the same error
    // below.
    std::string idText = id && id->Kind == TJsonKind::String ? id->String : "";
    if (idText.empty()) return Error(id ? *id : Node, "", "every object needs a non-empty \"id\"");
    for (const auto& [key, value] : Node.Members())
      if (key != "id" && key != "class" && key != "properties")
        Error(value, idText, "unknown member '" + key + "'");
    // The first object keeps the id and the second is not declared at all, which keeps ids unique
    // for Lookup and Find.
    if (Lookup(idText)) return Error(*id, idText, "duplicate id '" + idText + "'");
    if (!cls || cls->Kind != TJsonKind::String)
      return Error(cls ? *cls : Node, idText, "expected a \"class\" name");
    TDecl d;
    d.Id = idText;
    d.Node = &Node;
    d.Class = FFactory->FindRegisteredClass(cls->String, 0);
    // An unknown class is reported but the object is still declared. References to its id then
    // resolve, and the later checks skip the null Class, so one wrong name does not cause a string
    // of further errors.
    if (!d.Class) Error(*cls, idText, Format(SClassNotFound, {cls->String}));
    d.Props = Node.Find("properties");
    if (d.Props && d.Props->Kind != TJsonKind::Object) {
      Error(*d.Props, idText, "expected \"properties\" to be an object");
      // Dropping the mistyped node keeps CheckProperties from asking for the members of something
      // that is not an object.
      d.Props = nullptr;
    }
    // The size before the push is the index the new entry will get. An index is stored rather than
    // a pointer because push_back may move the entries.
    FIndex.emplace(d.Id, FDecls.size());
    FDecls.push_back(std::move(d));
  }

  // Without a "logger" setting the first object in the file whose class implements ILogger is
  // chosen; if there is none, LoggerId stays empty and that is no error. An explicit setting must
  // name a declared logger.
  void CheckLogger(const TJsonValue& Root, std::string& LoggerId) {
    const TJsonValue* logger = Root.Kind == TJsonKind::Object ? Root.Find("logger") : nullptr;
    if (!logger) {
      for (const TDecl& d : FDecls)
        if (d.Class && ImplementsInterface(d.Class, ILogger::IID)) {
          LoggerId = d.Id;
          break;
        }
      return;
    }
    if (logger->Kind != TJsonKind::String)
      return Error(*logger, "", "expected \"logger\" to be an id");
    const TDecl* d = Lookup(logger->String);
    if (!d) return Error(*logger, "", "no object with id '" + logger->String + "'");
    if (d->Class && !ImplementsInterface(d->Class, ILogger::IID))
      return Error(*logger, "", "object '" + d->Id + "' (" + d->Class->Name + ") is not a logger");
    LoggerId = logger->String;
  }

  // Serves both declared objects and collection items: for an item, Class is the collection's item
  // class while D is still the owning object, so that errors name an id the reader can find.
  void CheckProperties(const TDecl& D, TClass Class, const TJsonValue& Props) {
    if (!Class) return;
    for (const auto& [name, value] : Props.Members()) {
      const TPropInfo* p = GetPropInfo(Class, name);
      if (!p) {
        Error(value, D.Id, "unknown property '" + name + "' of class " + Class->Name);
        continue;
      }
      CheckValue(D, *p, value);
    }
  }

  // An enumeration may be given by value name or by ordinal; an integer property takes only a
  // whole number. Either kind of number must lie within the type's MinValue and MaxValue, both
  // included.
  bool CheckOrdinal(const TDecl& D, const TPropInfo& P, const TTypeInfo* T, const TJsonValue& V) {
    if (V.Kind == TJsonKind::String && T->Kind == tkEnumeration) {
      if (GetEnumValue(T, V.String) >= 0) return true;
      Error(V, D.Id, "unknown value '" + V.String + "' of " + T->Name + " for property " + P.Name);
      return false;
    }
    if (V.Kind != TJsonKind::Number || !V.IsInteger) {
      Error(V, D.Id, "property " + P.Name + " expects " + Expected(T) + ", not " + V.KindName());
      return false;
    }
    if (V.Integer < T->MinValue || V.Integer > T->MaxValue) {
      Error(V, D.Id,
            "value " + V.String + " is out of range for property " + P.Name + " (" + T->Name + ")");
      return false;
    }
    return true;
  }

  static std::string Expected(const TTypeInfo* T) {
    switch (T->Kind) {
      case tkInteger:
      case tkInt64:
        return "an integer";
      case tkEnumeration:
        return T->Name == "Boolean" ? "true or false" : "a value name of " + T->Name;
      case tkFloat:
        return "a number";
      case tkSet:
        return "an array of value names of " + (T->CompType ? T->CompType->Name : T->Name);
      case tkInterface:
        return "a reference {\"ref\": id}";
      default:
        return "a string";
    }
  }

  void CheckValue(const TDecl& D, const TPropInfo& P, const TJsonValue& V) {
    const TTypeInfo* t = P.PropType;
    // This test comes before the one for a setter, since a collection is filled in place. Only the
    // array itself is checked here; the items wait for ConfigureCollection, where the live
    // collection tells their class.
    if (IsCollectionType(t)) {
      if (V.Kind != TJsonKind::Array)
        Error(V, D.Id, "property " + P.Name + " expects an array of items, not " + V.KindName());
      return;
    }
    if (!P.Setter) return Error(V, D.Id, "property " + P.Name + " is read-only");
    switch (t->Kind) {
      case tkLString:
      case tkString:
      case tkWString:
        if (V.Kind != TJsonKind::String)
          Error(V, D.Id, "property " + P.Name + " expects a string, not " + V.KindName());
        return;
      case tkFloat:
        if (V.Kind != TJsonKind::Number)
          Error(V, D.Id, "property " + P.Name + " expects a number, not " + V.KindName());
        return;
      case tkEnumeration:
        // Boolean is an enumeration too, but takes only JSON true or false; the ordinals 0 and 1
        // are refused.
        if (t->Name == "Boolean") {
          if (V.Kind != TJsonKind::Bool)
            Error(V, D.Id, "property " + P.Name + " expects true or false, not " + V.KindName());
          return;
        }
        CheckOrdinal(D, P, t, V);
        return;
      case tkInteger:
      case tkInt64:
        CheckOrdinal(D, P, t, V);
        return;
      case tkSet:
        return CheckSet(D, P, t, V);
      case tkInterface:
        return CheckReference(D, P, t, V);
      case tkVariant:
        // Null passes here along with strings, numbers and booleans; ToVariant makes it an empty
        // variant.
        if (V.Kind == TJsonKind::Array || V.Kind == TJsonKind::Object)
          Error(V, D.Id, "property " + P.Name + " expects a plain value");
        return;
      default:
        Error(V, D.Id, "property " + P.Name + " cannot be set from a configuration");
    }
  }

  void CheckSet(const TDecl& D, const TPropInfo& P, const TTypeInfo* T, const TJsonValue& V) {
    if (V.Kind != TJsonKind::Array)
      return Error(V, D.Id,
                   "property " + P.Name + " expects " + Expected(T) + ", not " + V.KindName());
    const TTypeInfo* e = T->CompType;
    for (const TJsonValue& item : V.Items()) {
      // Each item is judged alone, so one bad name does not hide the next. Names and ordinals may
      // be mixed in one array.
      if (item.Kind == TJsonKind::String && GetEnumValue(e, item.String) < 0)
        Error(item, D.Id,
              "unknown value '" + item.String + "' of " + e->Name + " for property " + P.Name);
      else if (item.Kind == TJsonKind::Number &&
               (!item.IsInteger || item.Integer < 0 || item.Integer > e->MaxValue))
        Error(item, D.Id, "value " + item.String + " is out of range for property " + P.Name);
      else if (item.Kind != TJsonKind::String && item.Kind != TJsonKind::Number)
        Error(item, D.Id, "property " + P.Name + " expects value names, not " + item.KindName());
    }
  }

  void CheckReference(const TDecl& D, const TPropInfo& P, const TTypeInfo* T, const TJsonValue& V) {
    // Null is a legal reference and reaches the property as an empty variant.
    if (V.Kind == TJsonKind::Null) return;
    const TJsonValue* ref = V.Kind == TJsonKind::Object ? V.Find("ref") : nullptr;
    // The object must hold "ref" and nothing else, so a misspelt extra member is refused rather
    // than ignored. For a value that is no object ref is null, and Members is not reached.
    if (!ref || ref->Kind != TJsonKind::String || V.Members().size() != 1)
      return Error(V, D.Id,
                   "property " + P.Name + " expects " + Expected(T) + ", not " + V.KindName());
    const TDecl* target = Lookup(ref->String);
    if (!target) return Error(*ref, D.Id, "reference to unknown id '" + ref->String + "'");
    // A target with an unknown class has already been reported, so its interfaces are not
    // questioned.
    if (target->Class && !ImplementsInterface(target->Class, T->Guid))
      Error(*ref, D.Id,
            "object '" + target->Id + "' (" + target->Class->Name + ") is not an " + T->Name +
                " for property " + P.Name);
  }

  void Create(TDecl& D) {
    // An exception from a constructor becomes an error line at the object's place in the file, and
    // the remaining objects are still tried.
    try {
      void* intf = nullptr;
      if (!FFactory->CreateInterface(D.Class->Name, IKMInterface::IID, &intf) || !intf)
        return Error(*D.Node, D.Id, "class " + D.Class->Name + " cannot be created");
      // The cast from void* holds only because the IID asked for is that of IKMInterface itself.
      D.Instance = TIntfPtr<IKMInterface>::Adopt(static_cast<IKMInterface*>(intf));
    } catch (const std::exception& e) {
      Error(*D.Node, D.Id, e.what());
    }
  }

  // Relies on the earlier checks and tests nothing again: an array is taken for a set, and an
  // object for a reference whose "ref" names an existing instance.
  TVariant ToVariant(const TTypeInfo* T, const TJsonValue& V) {
    switch (V.Kind) {
      case TJsonKind::Null:
        return TVariant();
      case TJsonKind::Bool:
        return TVariant(V.Bool);
      case TJsonKind::String:
        return TVariant(V.String);
      case TJsonKind::Number:
        return V.IsInteger ? TVariant(V.Integer) : TVariant(V.Number);
      case TJsonKind::Array: {
        // Each set element becomes the bit at its ordinal: elements with ordinals 0 and 2 give 1 |
        // 4 = 5.
        int64_t bits = 0;
        for (const TJsonValue& item : V.Items())
          bits |=
              int64_t(1) << (item.Kind == TJsonKind::String ? GetEnumValue(T->CompType, item.String)
                                                            : item.Integer);
        return TVariant(bits);
      }
      case TJsonKind::Object: {
        TDecl* target = Lookup(V.Find("ref")->String);
        return TVariant(TIntfPtr<IInterface>(target->Instance.Get()));
      }
    }
    return TVariant();
  }

  void Configure(const TDecl& D, TObject* Obj, const TJsonValue& Props) {
    for (const auto& [name, value] : Props.Members()) {
      // No null test is needed, because CheckProperties has already refused names the class does
      // not have.
      const TPropInfo* p = GetPropInfo(Obj->ClassType(), name);
      try {
        if (IsCollectionType(p->PropType))
          ConfigureCollection(D, Obj, *p, value);
        else
          FFactory->InjectProperty(Obj, p->Name, ToVariant(p->PropType, value));
      } catch (const std::exception& e) {
        // A setter may still refuse a value that passed the type checks; its message is reported
        // at that value and the other properties are still set.
        Error(value, D.Id, "property " + p->Name + ": " + e.what());
      }
    }
  }

  void ConfigureCollection(const TDecl& D, TObject* Obj, const TPropInfo& P, const TJsonValue& V) {
    auto* coll = static_cast<TCollection*>(GetPropValue(Obj, &P).AsObject());
    if (!coll) return Error(V, D.Id, "property " + P.Name + " has no collection");
    for (const TJsonValue& item : V.Items()) {
      if (item.Kind != TJsonKind::Object) {
        Error(item, D.Id, "items of " + P.Name + " must be objects");
        continue;
      }
      size_t before = FCount;
      // Items can only be checked now, so their errors appear after the objects were created;
      // Build still fails because FCount has grown.
      CheckProperties(D, coll->ItemClass(), item);
      // Comparing the count shows whether this very item failed. It is then left out, and the
      // items after it are still checked.
      if (FCount != before) continue;
      TCollectionItem* added = FFactory->AddCollectionItem(coll, -1);
      for (const auto& [name, value] : item.Members()) {
        const TPropInfo* p = GetPropInfo(added->ClassType(), name);
        try {
          FFactory->InjectProperty(added, p->Name, ToVariant(p->PropType, value));
        } catch (const std::exception& e) {
          Error(value, D.Id, P.Name + " item property " + p->Name + ": " + e.what());
        }
      }
    }
  }

  IFactory* FFactory;
  // This and FErrors refer to the caller's objects, which must outlive the builder.
  const std::string& FFile;
  std::vector<std::string>& FErrors;
  std::vector<TDecl> FDecls;
  std::unordered_map<std::string, size_t> FIndex;  // id to its place in FDecls
  // Every error found, including those beyond kMaxErrorLines; anything but zero stops the build at
  // the next stage.
  size_t FCount = 0;
};

}  // namespace

TKMConfiguration::TKMConfiguration(IFactory* Factory) : FFactory(Factory) {}

TKMConfiguration::~TKMConfiguration() {
  Clear();
}

// Replaces Modules but appends to Errors. A text without a "modules" member gives an empty list
// and true; false means that the setting is there and wrong.
bool ReadModuleList(const std::string& Text, const std::string& FileName,
                    std::vector<TConfigModule>& Modules, std::vector<std::string>& Errors) {
  Modules.clear();
  TJsonValue root;
  try {
    root = ParseJson(Text);
  } catch (const std::exception&) {
    // Malformed JSON is not reported here: Build parses its text as well and gives the error with
    // line and column.
    return true;
  }
  const TJsonValue* list = root.Kind == TJsonKind::Object ? root.Find("modules") : nullptr;
  if (!list) return true;
  auto error = [&](const TJsonValue& At, const std::string& Msg) {
    Errors.push_back(FileName + ":" + std::to_string(At.Line) + ":" + std::to_string(At.Column) +
                     ": " + Msg);
  };
  if (list->Kind != TJsonKind::Array) {
    error(*list, "expected \"modules\" to be an array of module file names");
    return false;
  }
  bool ok = true;
  for (const TJsonValue& item : list->Items()) {
    // A NUL is refused because a C string made from the name would end there and stand for a
    // different file.
    if (item.Kind != TJsonKind::String || item.String.empty() ||
        item.String.find('\0') != std::string::npos) {
      error(item, "expected a module file name");
      // The loop goes on, so every bad item gets its own line and the good names are still
      // collected.
      ok = false;
      continue;
    }
    Modules.push_back({item.String, item.Line, item.Column});
  }
  return ok;
}

// Replaces whatever was built before. The old objects are finalized and released first, so after a
// failure the configuration is empty, not the previous one. Initialize is a separate step left to
// the caller.
bool TKMConfiguration::Build(const std::string& Text, const std::string& FileName,
                             std::vector<std::string>& Errors) {
  Clear();
  if (!FFactory) {
    Errors.push_back(FileName + ": no factory to build with");
    return false;
  }
  TJsonValue root;
  try {
    root = ParseJson(Text);
  } catch (const EJsonError& e) {
    Errors.push_back(FileName + ":" + std::to_string(e.Line) + ":" + std::to_string(e.Column) +
                     ": malformed JSON: " + e.what());
    return false;
  } catch (const std::bad_alloc&) {
    Errors.push_back(FileName + ": out of memory while reading the configuration");
    return false;
  }
  // Results are gathered in locals and moved into the members only on success, so a failed or
  // aborted run leaves no partial set behind.
  std::vector<TConfigObject> built;
  std::string loggerId;
  try {
    if (!TBuilder(FFactory, FileName, Errors).Run(root, built, loggerId)) return false;
  } catch (const std::bad_alloc&) {
    Errors.push_back(FileName + ": out of memory while building the configuration");
    return false;
  }
  FObjects = std::move(built);
  FLoggerId = std::move(loggerId);
  return true;
}

void TKMConfiguration::Initialize() {
  for (const TConfigObject& o : FObjects)
    if (TIntfPtr<IInitializable> init = Supports<IInitializable>(o.Instance)) {
      init->Initialize();
      // Recorded only after Initialize has returned, so an object whose Initialize throws is not
      // finalized later, while those before it are.
      FInitialized.push_back(o.Instance);
    }
}

// Runs in the reverse of the initialization order. Emptying the list makes a second call do
// nothing, so Clear and the destructor may follow an explicit Finalize; it also drops the extra
// references that would keep the objects alive past Clear.
void TKMConfiguration::Finalize() {
  for (auto it = FInitialized.rbegin(); it != FInitialized.rend(); ++it)
    if (TIntfPtr<IInitializable> init = Supports<IInitializable>(*it)) init->Finalize();
  FInitialized.clear();
}

void TKMConfiguration::Clear() {
  Finalize();
  // Released in reverse file order, so what an object refers to usually outlives it.
  while (!FObjects.empty()) FObjects.pop_back();
  FLoggerId.clear();
}

// Gives null for an unknown id. Ids are unique, so the first match is the only one.
TIntfPtr<IKMInterface> TKMConfiguration::Find(const std::string& Id) const {
  for (const TConfigObject& o : FObjects)
    if (o.Id == Id) return o.Instance;
  return nullptr;
}

// Text is meaningful only when the result is true; otherwise Error holds the file name and the
// reason.
bool ReadConfigurationFile(const std::string& FileName, size_t MaxSize, std::string& Text,
                           std::string& Error) {
  auto fail = [&](const std::string& Why) {
    Error = FileName + ": " + Why;
    return false;
  };
  // Read once, with plain reads: a pipe, a FIFO or a process substitution gives its text once.
  int fd = ::open(FileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(std::strerror(errno));
  // Zeroed so that, if fstat fails, the mode matches neither a directory nor a regular file and
  // reading simply goes on.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return fail(std::strerror(EISDIR));
  }
  Text.clear();
  // Only saves reallocations. The limit is enforced while reading, because a pipe has no size to
  // ask for and a file may grow meanwhile.
  if (S_ISREG(st.st_mode) && size_t(st.st_size) <= MaxSize) Text.reserve(size_t(st.st_size));
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A signal interrupted the read before it delivered anything; it is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return fail(std::strerror(err));
    }
    if (n == 0) break;
    // Tested before appending, so Text never exceeds MaxSize. With a limit of 100000, reads of
    // 65536 and 34464 bytes fit exactly, and one more byte is refused.
    if (Text.size() + size_t(n) > MaxSize) {
      ::close(fd);
      Text.clear();
      return fail("larger than the limit of " + std::to_string(MaxSize) +
                  " bytes for a configuration");
    }
    Text.append(buffer, size_t(n));
  }
  ::close(fd);
  return true;
}

}  // namespace kmhost
