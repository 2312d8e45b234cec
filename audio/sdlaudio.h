// The SDL calls of the "sdl" back-end, through a table that tests replace
// with a fake to drive the callback thread themselves.
#pragma once
#include <SDL.h>

struct SdlAudioCalls {
    int (*init_subsystem)(Uint32 flags);
    void (*quit_subsystem)(Uint32 flags);
    SDL_mutex *(*create_mutex)(void);
    void (*destroy_mutex)(SDL_mutex *m);
    SDL_sem *(*create_semaphore)(Uint32 value);
    void (*destroy_semaphore)(SDL_sem *s);
    int (*mutex_lock)(SDL_mutex *m);
    int (*mutex_unlock)(SDL_mutex *m);
    int (*sem_wait)(SDL_sem *s);
    int (*sem_post)(SDL_sem *s);
    int (*open_audio)(SDL_AudioSpec *desired, SDL_AudioSpec *obtained);
    void (*pause_audio)(int pause_on);
    void (*close_audio)(void);
    char *(*get_error)(void);
    char *(*audio_driver_name)(char *namebuf, int maxlen);
};

// SDL's own functions unless a test set others.
extern SdlAudioCalls sdl_audio_calls;
