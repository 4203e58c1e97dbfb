/*
 * Simulates the timing of a PCM card from the steady clock. HW_PARAMS stores the rate and frame
 * size, PREPARE starts the clock, and from then on the frames on hand are those due by now less
 * those already read. readable and READI both rely on that figure, so a reader must configure and
 * prepare before data can arrive.
 */
#pragma once
// A scripted ALSA PCM driver behind the device seam: the rates and channel counts it takes,
// frames arriving at the configured rate (or never), injected errors per request and a queue
// of read errors (EPIPE for an overrun, EIO for a card gone).
#include <sys/ioctl.h>
#include <sound/asound.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "sdk/testing/fake_device_io.hpp"

namespace plugin_alsa::testing {

// One device node: a test scripts the upper fields, the driver fills the lower ones. The defaults
// describe a working stereo card.
struct FakePcm {
  int open_errno = 0;
  std::vector<unsigned> rates = {8000, 16000, 44100, 48000};
  unsigned max_channels = 2;
  bool never_delivers = false;
  // Errno to report, keyed by ioctl request.
  std::map<unsigned long, int> fail;
  std::deque<int> read_errors;  // served one per READI before data
  // Filled by the driver:
  unsigned rate = 0, channels = 0, frame_bytes = 0;
  // avail_min is the number of frames needed before the node counts as readable; delivered counts
  // frames read since the last prepare.
  std::uint64_t avail_min = 1, delivered = 0;
  int prepares = 0, opens = 0, closes = 0;
  std::chrono::steady_clock::time_point started;
};

class FakeAlsa final : public ostrivel::sdk::testing::FakeDeviceIo<FakePcm> {
 public:
  FakeAlsa() : FakeDeviceIo(200) {}

  std::uint64_t available(const FakePcm& n) const {
    // A rate of 0 means HW_PARAMS has not succeeded yet.
    if (n.never_delivers || n.rate == 0) return 0;
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - n.started).count();
    // At 16000 Hz, 20000 us after prepare gives 20000 * 16000 / 1000000 = 320 frames, less those
    // delivered. Multiplying first keeps the part below a whole second.
    return static_cast<std::uint64_t>(us) * n.rate / 1'000'000 - n.delivered;
  }

 protected:
  int readable(FakePcm& n) override {
    // A queued error makes the node readable, otherwise a waiting reader would never issue the
    // READI that collects it.
    if (!n.read_errors.empty()) return 1;
    return available(n) >= n.avail_min ? 1 : 0;
  }

  int request(FakePcm& n, unsigned long req, void* arg) override {
    switch (req) {
      case SNDRV_PCM_IOCTL_INFO: return 0;
      case SNDRV_PCM_IOCTL_HW_PARAMS: {
        auto* p = static_cast<snd_pcm_hw_params*>(arg);
        // Parameter numbers for intervals don't start at 0, so they are shifted to index the
        // array.
        auto iv = [&](int k) -> snd_interval& { return p->intervals[k - SNDRV_PCM_HW_PARAM_FIRST_INTERVAL]; };
        // Looks at the lower bound alone, so callers are expected to ask for one exact value.
        const unsigned rate = iv(SNDRV_PCM_HW_PARAM_RATE).min, ch = iv(SNDRV_PCM_HW_PARAM_CHANNELS).min;
        if (std::find(n.rates.begin(), n.rates.end(), rate) == n.rates.end() || ch > n.max_channels) return -EINVAL;
        int fmt = -1;
        // Finds the format number from the mask; were several bits set, the highest would win.
        for (int b = 0; b < 32; ++b)
          if (p->masks[SNDRV_PCM_HW_PARAM_FORMAT - SNDRV_PCM_HW_PARAM_FIRST_MASK].bits[0] & (1u << b)) fmt = b;
        // Kernel sample widths: 24-bit formats take 4 bytes.
        static const unsigned width[] = {8, 8, 16, 16, 16, 16, 32, 32, 32, 32, 32, 32, 32, 32, 32, 32, 64, 64, 0, 0, 8, 8};
        // A width of 0 marks a format number that is refused, and the upper bound keeps the index
        // inside the table.
        if (fmt < 0 || fmt > 21 || width[fmt] == 0) return -EINVAL;
        n.rate = rate;
        n.channels = ch;
        n.frame_bytes = width[fmt] / 8 * ch;
        // The results go back with min equal to max, as a settled choice. Stereo with 16-bit
        // samples gives 4 bytes, so 32 bits a frame.
        iv(SNDRV_PCM_HW_PARAM_FRAME_BITS).min = iv(SNDRV_PCM_HW_PARAM_FRAME_BITS).max = n.frame_bytes * 8;
        iv(SNDRV_PCM_HW_PARAM_PERIODS).min = iv(SNDRV_PCM_HW_PARAM_PERIODS).max = 4;
        iv(SNDRV_PCM_HW_PARAM_PERIOD_SIZE).min = iv(SNDRV_PCM_HW_PARAM_PERIOD_SIZE).max = 1024;
        return 0;
      }
      case SNDRV_PCM_IOCTL_SW_PARAMS: n.avail_min = static_cast<snd_pcm_sw_params*>(arg)->avail_min; return 0;
      case SNDRV_PCM_IOCTL_PREPARE:
        ++n.prepares;
        // Restarting the clock and the count together drops any backlog, so capture after an
        // overrun begins with an empty buffer.
        n.started = std::chrono::steady_clock::now();
        n.delivered = 0;
        return 0;
      case SNDRV_PCM_IOCTL_READI_FRAMES: {
        auto* x = static_cast<snd_xferi*>(arg);
        // Errors come before data and are used up one per call, so reading resumes once the queue
        // is empty.
        if (!n.read_errors.empty()) {
          const int e = n.read_errors.front();
          n.read_errors.pop_front();
          return -e;
        }
        const auto avail = available(n);
        // Nothing due yet: the answer of a non-blocking device, not an end of data.
        if (avail == 0) return -EAGAIN;
        // A read may return fewer frames than asked for; result tells the caller how many.
        const auto frames = std::min<std::uint64_t>(avail, x->frames);
        std::memset(x->buf, 0x11, frames * n.frame_bytes);
        n.delivered += frames;
        x->result = static_cast<snd_pcm_sframes_t>(frames);
        return 0;
      }
    }
    return -ENOTTY;
  }
};

}  // namespace plugin_alsa::testing
