// What a Thread runs.
#ifndef CERTIS_THREAD_RUNNABLE_H
#define CERTIS_THREAD_RUNNABLE_H

class Runnable {
  public:
    virtual ~Runnable() {}
    // The thread's body; its result becomes the thread's exit value.
    virtual int run() = 0;
};

#endif
