// The page as its tests and benchmarks see it: window.mireoPage, one object with the page's named functions and
// state under their own names. State is read live (a getter each), so a test sees what the page sees now; it is
// changed only through the owners' functions, as the page itself does. Nothing of the page reads this object.

import * as audio from './audio.js';
import * as avatar from './avatar.js';
import * as captions from './captions.js';
import * as compactMode from './compact-mode.js';
import * as conversation from './conversation.js';
import * as keptConversation from './kept-conversation.js';
import * as linkStatus from './link-status.js';
import * as messageList from './message-list.js';
import * as screenCapture from './screen-capture.js';
import * as settings from './settings.js';
import * as speech from './speech.js';
import * as statusDot from './status-dot.js';
import * as systemVoice from './system-voice.js';
import * as video from './video.js';
import { cleanMarkdown } from './speakable.js';
import { createGrowingBubble } from './growing-bubble.js';
import { gatewayForms, showGatewayResult } from './gateway-form.js';
import { pageLanguage, useCatalog } from './i18n.js';
import { idempotencyKey } from './link-turns.js';
import { keepInTranscript } from './transcript-file.js';
import { openSettings, closeSettings, saveSettings } from './settings-dialog.js';
import { popovers } from './keyboard.js';
import { reducedMotion, startThinking, thinking } from './thinking-light.js';
import { renderMd } from './markdown.js';
import { splitSentences } from './sentence-splitter.js';
import { ui, icon } from './ui.js';
import { widgetBase } from './outside-addresses.js';

// Live state, by the module that owns it.
const STATE = [
  [settings, ['config']],
  [conversation, ['conversationHistory', 'messageQueue', 'processing']],
  [avatar, ['avatarReady', 'avatarTtsProvider', 'avatarThumbnail', 'widgetVoiceActive', 'avatarAway', 'avatarAwayReason']],
  [speech, ['speakQueue', 'currentlySpeaking']],
  [systemVoice, ['systemVoiceProblem', 'piecesTaken', 'lastPieceTakenAt']],
  [audio, ['isMuted', 'preMuteVolume']],
  [linkStatus, ['linkState']],
  [screenCapture, ['screenPicture']],
  [keptConversation, ['oldestKeptShown']],
  [video, ['videoOn']],
  [messageList, ['typingBubble']],
  [compactMode, ['compactMode', 'ghostMode']],
  [captions, ['captionText']],
];

/* Puts window.mireoPage in place; `ready` settles when start-up is complete. */
export function exposeTestSurface(ready) {
  const surface = {
    pageReady: ready,
    // Settings
    updateConfig: settings.updateConfig,
    loadConfig: settings.loadConfig,
    DEFAULTS: settings.DEFAULTS,
    // The conversation
    sendMessage: conversation.sendMessage,
    stopTurn: conversation.stopTurn,
    splitSentences,
    // The message list
    addMessage: messageList.addMessage,
    renderMd,
    createGrowingBubble,
    showTypingIndicator: messageList.showTypingIndicator,
    hideTypingIndicator: messageList.hideTypingIndicator,
    showActivity: messageList.showActivity,
    keepInTranscript,
    // The avatar and its voice
    initAvatar: avatar.initAvatar,
    getAvatarUrl: avatar.getAvatarUrl,
    fetchAvatarSettings: avatar.fetchAvatarSettings,
    showSpeedIfSupported: avatar.showSpeedIfSupported,
    showAvatarUnreachable: avatar.showAvatarUnreachable,
    setStatusDot: statusDot.setStatusDot,
    statusDotView: statusDot.statusDotView,
    postToWidget: avatar.postToWidget,
    widgetBase,
    cleanMarkdown,
    queueSpeak: speech.queueSpeak,
    drainSpeakQueue: speech.drainSpeakQueue,
    voiceForPieces: speech.voiceForPieces,
    clearSpeech: speech.clearSpeech,
    avatarGone: avatar.avatarGone,
    // Settings dialog
    openSettings,
    closeSettings,
    saveSettings,
    gatewayForms,
    showGatewayResult,
    // The avatar alone
    setCompact: compactMode.setCompact,
    showCaption: captions.showCaption,
    // The language: another catalog put in force, as the host hands one over
    useCatalog,
    pageLanguage,
    // The rest of the page
    captureScreen: screenCapture.captureScreen,
    hideScreenPicture: screenCapture.hideScreenPicture,
    setVideoOn: video.setVideoOn,
    startThinking,
    thinking,
    reducedMotion,
    popovers,
    idempotencyKey,
    ui,
    icon,
  };
  for (const [owner, names] of STATE) {
    for (const name of names) Object.defineProperty(surface, name, { get: () => owner[name], enumerable: true });
  }
  window.mireoPage = Object.freeze(surface);
}
