import type { ChatMessage, ProviderId } from '../data/types'

export type { ChatMessage, ProviderId }

export interface TokenUsage {
  inputTokens: number
  outputTokens: number
}

export interface ChatReply {
  text: string
  usage: TokenUsage
}

export interface ParserReply {
  text: string
  inputTokens: number
  outputTokens: number
}

export interface ChatProvider {
  name: ProviderId
  send(messages: ChatMessage[], systemPrompt: string): Promise<ChatReply>
}
