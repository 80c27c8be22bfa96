// Closing wave files: write back what changed, release the handle.
#include "libsoundseg.h"
#include "sampleio.h"
#include "segments.h"
#include "soundseg_internal.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

// Frees the handle with the lists and strings it owns, and writes nothing back. A negative fd
// means the descriptor is already closed.
void wav_release(wfp *wf)
{
    if (!wf)
        return;
    if (wf->fd >= 0)
        ::close(wf->fd);
    free_ckinfo_ll(&wf->datacks);
    free_ckinfo_ll(&wf->segcks);
    free_seg_ll(&wf->segs);
    freeTiers(&wf->tiers);
    std::free(wf->name);
    std::free(wf->path);
    std::free(wf);
}

// Closes the descriptor, removes a temporary file and releases the handle.
static int finish(wfp *wf, const char *me)
{
    int result = 0;
    // The result of close is checked because a delayed write error may be reported only here.
    if (wf->fd >= 0 && ::close(wf->fd) != 0) {
        wav_error(2, me, "Error return from CLOSE!");
        result = -1;
    }
    // Keeps wav_release from closing the same descriptor number a second time.
    wf->fd = -1;
    if (wf->ftype == WAV_TEMP && wf->path && ::unlink(wf->path) != 0) {
        std::string msg = std::string("Unable to remove temporary file ") + wf->path;
        wav_error(1, me, msg.c_str());
        result = -1;
    }
    // Comes last because the unlink and its message still need wf->path.
    wav_release(wf);
    return result;
}

// Stores pending changes, then closes and frees the handle. A failed step sets the result to -1
// but does not stop the later ones, so a non-null wf is gone on return whatever the result.
extern "C" int clswav(wfp *wf)
{
    static const char *me = "clswav";
    if (!wf) {
        wav_error(1, me, "called with an invalid pointer");
        return -1;
    }
    int result = 0;
    // Changes to a read-only handle are reported but leave the result at 0.
    if (wf->flags & WF_RDONLY) {
        if (wf->flags & WF_HEADER)
            wav_error(1, me, "file opened read-only, changes in header ignored");
        if (wf->flags & WF_LENGTH)
            wav_error(1, me, "somehow length changed in read-only file, result may be corrupted");
    } else if (wf->ftype != WAV_TEMP) {
        // A temporary file is removed below: nothing is written to it.
        if (obuff(wf) < 0) {
            wav_error(1, me, "obuff() returned an error");
            result = -1;
        }
        // A link count of zero means that no directory entry names the file any more, so what is
        // written to it disappears with the last open descriptor.
        struct stat st;
        if (::fstat(wf->fd, &st) == 0 && st.st_nlink == 0) {
            wav_error(2, me, "file was removed while open; its changes are lost");
            result = -1;
        }
        // Runs after obuff, which can still lengthen the data chunks.
        if (wf->flags & (WF_LENGTH | WF_HEADER)) {
            if (wf->ftype == WAV_RIFF) {
                if (write_riff(wf) != 0) {
                    wav_error(1, me, "write_riff failed");
                    result = -1;
                }
            } else if (wav_legacy_write_header(wf) != 0) {
                wav_error(1, me, "write_wav_header failed");
                result = -1;
            }
        }
    }
    if (finish(wf, me) != 0)
        result = -1;
    return result;
}

// Closes without calling obuff or writing a header, so samples still in the buffer are dropped,
// while those flushed earlier stay in the file. The warnings do not affect the result.
extern "C" int clswavNS(wfp *wf)
{
    static const char *me = "clswavNS";
    if (!wf) {
        wav_error(1, me, "called with an invalid pointer");
        return -1;
    }
    if (wf->flags & WF_HEADER)
        wav_error(1, me, "closing file without saving, changes in header ignored");
    if (wf->flags & WF_LENGTH)
        wav_error(1, me, "length has been changed in file, result may be corrupted");
    return finish(wf, me);
}
