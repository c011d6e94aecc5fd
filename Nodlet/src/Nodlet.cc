// Reads and writes an already opened file descriptor from script code through the event loop.
#include <nan.h>
#include <unistd.h>
#include <uv.h>

#include <cerrno>

// Wraps one descriptor and one libuv poll handle for a script object; every operation checks fd
// against -1, which marks a descriptor already closed, before touching it.
class Nodlet : public Nan::ObjectWrap {
 public:
  static NAN_MODULE_INIT(Init);

 private:
  // Storing this in handle->data lets the static PollCallback find the object that a libuv wakeup
  // belongs to.
  Nodlet(int fd, v8::Local<v8::Function> callback, uv_poll_t* handle);
  ~Nodlet() override;

  static NAN_METHOD(New);
  static NAN_METHOD(Start);
  static NAN_METHOD(Stop);
  static NAN_METHOD(Write);
  static NAN_METHOD(Close);

  static void PollCallback(uv_poll_t* handle, int status, int events);
  static void PollCloseCallback(uv_handle_t* handle);

  void start();
  void stop();
  int write_(const char* data, size_t length);
  int close_();
  void poll();

  static Nan::Persistent<v8::FunctionTemplate> constructor;

  int fd;
  Nan::Callback callback;
  Nan::AsyncResource async_resource;
  // Keeps uv_poll_start and uv_poll_stop from being issued twice in a row; it is true only while
  // the handle is watching for readability.
  bool polling = false;
  // Allocated apart: it outlives the object until the loop has closed it.
  uv_poll_t* handle;
};

Nan::Persistent<v8::FunctionTemplate> Nodlet::constructor;

Nodlet::Nodlet(int fd, v8::Local<v8::Function> callback, uv_poll_t* handle)
    : fd(fd), callback(callback), async_resource("Nodlet"), handle(handle) {
  handle->data = this;
}

// data is cleared before uv_close so that a poll event delivered before the close completes
// reaches PollCallback with nullptr and is ignored; the handle itself is freed later in
// PollCloseCallback.
Nodlet::~Nodlet() {
  handle->data = nullptr;
  uv_close(reinterpret_cast<uv_handle_t*>(handle), PollCloseCallback);
  if (fd >= 0) ::close(fd);
  callback.Reset();
}

NAN_MODULE_INIT(Nodlet::Init) {
  v8::Local<v8::FunctionTemplate> tpl = Nan::New<v8::FunctionTemplate>(New);
  constructor.Reset(tpl);
  tpl->SetClassName(Nan::New("Nodlet").ToLocalChecked());
  // The single internal field is where Wrap stores the Nodlet pointer that Unwrap reads back.
  tpl->InstanceTemplate()->SetInternalFieldCount(1);
  Nan::SetPrototypeMethod(tpl, "start", Start);
  Nan::SetPrototypeMethod(tpl, "stop", Stop);
  Nan::SetPrototypeMethod(tpl, "write", Write);
  Nan::SetPrototypeMethod(tpl, "close", Close);
  Nan::Set(target, Nan::New("Nodlet").ToLocalChecked(), Nan::GetFunction(tpl).ToLocalChecked());
}

NAN_METHOD(Nodlet::New) {
  if (!info.IsConstructCall()) {
    return Nan::ThrowTypeError("Class constructor Nodlet cannot be invoked without 'new'");
  }
  // A number must survive conversion to int32 as non-negative: 3 passes, while -1 is rejected, and
  // so is 3000000000, which converts to -1294967296.
  if (info.Length() != 2 || !(info[0]->IsInt32() || info[0]->IsUint32()) ||
      Nan::To<int32_t>(info[0]).FromJust() < 0 || !info[1]->IsFunction()) {
    return Nan::ThrowTypeError("usage: Nodlet(fd, readCallback)");
  }
  const int fd = Nan::To<int32_t>(info[0]).FromJust();
  auto* handle = new uv_poll_t;
  // uv_poll_init reports failure as a negative errno, so -error gives the positive code
  // ErrnoException expects, e.g. -EBADF becomes EBADF.
  const int error = uv_poll_init(Nan::GetCurrentEventLoop(), handle, fd);
  if (error != 0) {
    // No Nodlet owns the handle yet, so it is deleted here rather than through uv_close.
    delete handle;
    return Nan::ThrowError(Nan::ErrnoException(-error, "uv_poll_init"));
  }
  auto* object = new Nodlet(fd, info[1].As<v8::Function>(), handle);
  object->Wrap(info.This());
  // Keeps the wrapped script object from being collected while its reference count stays above
  // zero.
  object->Ref();
  info.GetReturnValue().Set(info.This());
}

NAN_METHOD(Nodlet::Start) {
  auto* object = Nan::ObjectWrap::Unwrap<Nodlet>(info.Holder());
  if (object->fd < 0) {
    // libuv must not watch a number that may belong to another file by now.
    return Nan::ThrowError(Nan::ErrnoException(EBADF, "start"));
  }
  object->start();
}

// Also allowed after close: close_ has already stopped polling, so this does nothing.
NAN_METHOD(Nodlet::Stop) { Nan::ObjectWrap::Unwrap<Nodlet>(info.Holder())->stop(); }

// Failure comes back as an errno value in the return value, not as an exception; 0 means write did
// not fail, and an empty buffer also gives 0.
NAN_METHOD(Nodlet::Write) {
  if (info.Length() < 1) {
    return Nan::ThrowTypeError("usage: write(buffer)");
  }
  if (!node::Buffer::HasInstance(info[0])) {
    return Nan::ThrowTypeError("Can only write Buffers");
  }
  auto* object = Nan::ObjectWrap::Unwrap<Nodlet>(info.Holder());
  const int result = object->write_(node::Buffer::Data(info[0]), node::Buffer::Length(info[0]));
  info.GetReturnValue().Set(result);
}

NAN_METHOD(Nodlet::Close) {
  const int error = Nan::ObjectWrap::Unwrap<Nodlet>(info.Holder())->close_();
  if (error != 0) {
    return Nan::ThrowError(Nan::ErrnoException(error, "close"));
  }
}

void Nodlet::start() {
  if (!polling) {
    polling = true;
    uv_poll_start(handle, UV_READABLE, PollCallback);
  }
}

void Nodlet::stop() {
  if (polling) {
    polling = false;
    uv_poll_stop(handle);
  }
}

int Nodlet::write_(const char* data, size_t length) {
  if (fd < 0) return EBADF;
  if (length == 0) return 0;
  ssize_t written;
  // A write interrupted by a signal before it transferred anything is retried.
  do {
    written = ::write(fd, data, length);
  } while (written < 0 && errno == EINTR);
  return written < 0 ? errno : 0;
}

int Nodlet::close_() {
  if (fd < 0) {
    // Closed already: the number may have been handed out again since.
    return EBADF;
  }
  // Polling stops before the number is released, so libuv never watches a number that may be
  // handed out again.
  stop();
  const int result = ::close(fd);
  // The descriptor is released even when close reports an error.
  fd = -1;
  return result != 0 ? errno : 0;
}

// status and events are ignored, so every wakeup leads to exactly one read attempt.
void Nodlet::PollCallback(uv_poll_t* handle, int /*status*/, int /*events*/) {
  auto* object = static_cast<Nodlet*>(handle->data);
  if (object != nullptr) object->poll();
}

void Nodlet::PollCloseCallback(uv_handle_t* handle) { delete reinterpret_cast<uv_poll_t*>(handle); }

void Nodlet::poll() {
  // Runs from the event loop, outside any script call, so it opens its own handle scope for the
  // values it creates.
  Nan::HandleScope scope;
  char buffer[1024];
  const ssize_t count = ::read(fd, buffer, sizeof buffer);
  v8::Local<v8::Value> argv[2];
  // The callback gets (0, data) for data, (0, empty buffer) at end of input, and (errno, null) for
  // a read error.
  if (count > 0) {
    argv[0] = Nan::New(0);
    argv[1] = Nan::CopyBuffer(buffer, static_cast<uint32_t>(count)).ToLocalChecked();
  } else if (count == 0) {
    // End of input: reported once, then the descriptor is no longer watched.
    stop();
    argv[0] = Nan::New(0);
    argv[1] = Nan::NewBuffer(0).ToLocalChecked();
  } else if (errno == EAGAIN) {
    return;
  } else {
    argv[0] = Nan::New(errno);
    argv[1] = Nan::Null();
  }
  callback.Call(Nan::GetCurrentContext()->Global(), 2, argv, &async_resource);
}

NODE_MODULE(Nodlet, Nodlet::Init)
