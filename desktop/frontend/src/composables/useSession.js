// The session: who is logged in, the token every call of the service carries, and the answer
// check those calls go through (its failures told on the toast).
import { computed } from 'vue'
import { api } from '../bridge.js'
import {
  state, KEYS, getItem, setItem, getToken, getUserInfo, buildUserInfo, saveUserInfo, clearLogin,
} from '../store.js'
import { checkAnswer } from '../utils/common.js'
import { showToast } from './useToast.js'

// `pending`: what a forwarding operation answered. Quiet checks tell the user nothing (a
// refused token still ends the session).
export function ask(pending, { quiet = false } = {}) {
  return checkAnswer(pending, quiet ? null : showToast)
}

// The user record as the service has it now, kept; null when the service did not give it.
async function readUser() {
  const res = await ask(api.QueryUserSettings(getToken()))
  if (!res.isOk) return null
  const record = buildUserInfo(res.data)
  saveUserInfo(record)
  state.user = record
  return record
}

function signIn(record, token) {
  saveUserInfo(record)
  setItem(KEYS.token, token || '')
  state.user = record
}

function signOut() {
  clearLogin()
  state.user = null
}

// At start: a new launch ticket wins (taken over once; the same ticket at a later start is
// ignored), then the stored user record, then a stored token alone.
async function restore() {
  let ticket = await api.GetAppToken()
  if (ticket && ticket === getItem(KEYS.appToken)) ticket = ''
  else if (ticket) setItem(KEYS.appToken, ticket)

  let token = ticket
  if (!token) {
    token = getToken()
    if (!token) return
    const stored = getUserInfo()
    if (stored && stored.userId) {
      state.user = stored
      return
    }
  }
  setItem(KEYS.token, token)
  await readUser()
}

export function useSession() {
  return {
    user: computed(() => state.user),
    loggedIn: computed(() => !!(state.user && state.user.userId)),
    token: getToken,
    ask,
    readUser,
    signIn,
    signOut,
    restore,
  }
}
